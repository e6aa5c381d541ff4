// The Anthropic SDK as a Claude client of the gateway, against a provider of
// each wire format.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import Anthropic from '@anthropic-ai/sdk';
import { startGateway, kinds } from './fixture.mjs';

let gw;
let client;
before(async () => {
  gw = await startGateway();
  client = new Anthropic({ apiKey: gw.token, baseURL: gw.baseURL, maxRetries: 0 });
});
after(async () => gw && (await gw.stop()));

const weather = {
  name: 'get_weather',
  description: 'The weather in a city.',
  input_schema: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};

function textOf(message) {
  return message.content.filter((b) => b.type === 'text').map((b) => b.text).join('');
}

for (const kind of kinds) {
  const model = () => gw.models[kind];

  test(`${kind}: a whole message`, async () => {
    const m = await client.messages.create({
      model: model(), max_tokens: 200, messages: [{ role: 'user', content: 'Say hello.' }],
    });
    assert.equal(m.type, 'message');
    assert.equal(m.role, 'assistant');
    assert.equal(textOf(m), 'Hello from the fake provider.');
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.usage.input_tokens, 21);
    assert.equal(m.usage.output_tokens, 13);
    if (kind !== 'anthropic') assert.equal(m.model, model());
  });

  test(`${kind}: a stream accumulated by the SDK`, async () => {
    const stream = client.messages.stream({
      model: model(), max_tokens: 200, messages: [{ role: 'user', content: 'Say hello.' }],
    });
    const seen = [];
    stream.on('streamEvent', (e) => seen.push(e.type));
    let deltas = '';
    stream.on('text', (t) => { deltas += t; });
    const m = await stream.finalMessage();
    assert.equal(textOf(m), 'Hello from the fake provider.');
    assert.equal(deltas, 'Hello from the fake provider.');
    assert.equal(seen[0], 'message_start');
    assert.equal(seen.at(-1), 'message_stop');
    assert.equal(m.stop_reason, 'end_turn');
    assert.equal(m.usage.output_tokens, 13);
  });

  test(`${kind}: a tool call round trip`, async () => {
    for (const stream of [false, true]) {
      const first = { model: model(), max_tokens: 200, tools: [weather],
        messages: [{ role: 'user', content: 'What is the weather in Paris? #tool' }] };
      const m = stream ? await client.messages.stream(first).finalMessage() : await client.messages.create(first);
      assert.equal(m.stop_reason, 'tool_use');
      const call = m.content.find((b) => b.type === 'tool_use');
      assert.ok(call, JSON.stringify(m.content));
      assert.equal(call.name, 'get_weather');
      assert.deepEqual(call.input, { city: 'Paris' });
      const second = { ...first, messages: [
        ...first.messages,
        { role: 'assistant', content: m.content },
        { role: 'user', content: [{ type: 'tool_result', tool_use_id: call.id, content: 'Sunny, 24 C' }] },
      ] };
      const answer = stream ? await client.messages.stream(second).finalMessage() : await client.messages.create(second);
      assert.equal(textOf(answer), 'It is sunny in Paris.');
      assert.equal(answer.stop_reason, 'end_turn');
    }
  });

  test(`${kind}: thinking`, async () => {
    const request = { model: model(), max_tokens: 2000, thinking: { type: 'enabled', budget_tokens: 1024 },
      messages: [{ role: 'user', content: 'Think first. #think' }] };
    for (const m of [await client.messages.create(request), await client.messages.stream(request).finalMessage()]) {
      assert.equal(m.content[0].type, 'thinking', JSON.stringify(m.content));
      assert.equal(m.content[0].thinking, 'The user wants a considered answer.');
      assert.equal(textOf(m), 'Thought it through.');
    }
  });

  test(`${kind}: a 429 on the first key is served by the second`, async () => {
    const m = await client.messages.create({
      model: model(), max_tokens: 200, messages: [{ role: 'user', content: 'Again. #429' }],
    });
    assert.equal(textOf(m), 'Served by the second key.');
    const [entry] = await gw.log();
    assert.equal(entry.requested_model, model());
    assert.equal(entry.status, 200);
    assert.match(entry.retry_note, /^key 2 of 2 after a 429 on key 1$/);
  });

  test(`${kind}: a failure in the middle of a stream`, async () => {
    const stream = client.messages.stream({
      model: model(), max_tokens: 200, messages: [{ role: 'user', content: 'Go on. #cut' }],
    });
    await assert.rejects(stream.finalMessage(), (err) => {
      assert.match(String(err.message), /stopped mid-reply/);
      return true;
    });
    const [entry] = await gw.log();
    assert.equal(entry.status, 200);
    assert.match(entry.error, /stopped mid-reply/);
    assert.equal(entry.streamed, true);
  });
}
