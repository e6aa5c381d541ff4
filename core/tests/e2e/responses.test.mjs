// The OpenAI SDK's Responses API as Codex uses it, through the gateway, to a
// provider of each wire format.
import { test, before, after } from 'node:test';
import assert from 'node:assert/strict';
import OpenAI from 'openai';
import { startGateway, kinds } from './fixture.mjs';

let gw;
let client;
before(async () => {
  gw = await startGateway();
  client = new OpenAI({ apiKey: gw.token, baseURL: `${gw.baseURL}/v1`, maxRetries: 0 });
});
after(async () => gw && (await gw.stop()));

const weather = {
  type: 'function', name: 'get_weather', description: 'The weather in a city.', strict: false,
  parameters: { type: 'object', properties: { city: { type: 'string' } }, required: ['city'] },
};
const patch = { type: 'custom', name: 'apply_patch', description: 'Applies a patch to the files.' };

const user = (text) => [{ type: 'message', role: 'user', content: [{ type: 'input_text', text }] }];

for (const kind of kinds) {
  const model = () => gw.models[kind];

  test(`${kind}: a whole response`, async () => {
    const r = await client.responses.create({ model: model(), instructions: 'Be brief.', input: user('Hello') });
    assert.equal(r.object, 'response');
    assert.equal(r.status, 'completed');
    assert.equal(r.output_text, 'Hello from the fake provider.');
    assert.equal(r.usage.output_tokens, 13);
  });

  test(`${kind}: a function tool`, async () => {
    const r = await client.responses.create({
      model: model(), input: user('Weather in Paris? #tool'), tools: [weather],
    });
    const call = r.output.find((i) => i.type === 'function_call');
    assert.ok(call, JSON.stringify(r.output));
    assert.equal(call.name, 'get_weather');
    assert.deepEqual(JSON.parse(call.arguments), { city: 'Paris' });
    const next = await client.responses.create({
      model: model(), tools: [weather],
      input: [...user('Weather in Paris? #tool'), { type: 'function_call', call_id: call.call_id, name: call.name,
        arguments: call.arguments }, { type: 'function_call_output', call_id: call.call_id, output: 'Sunny' }],
    });
    assert.equal(next.output_text, 'It is sunny in Paris.');
  });

  test(`${kind}: a custom tool`, async () => {
    // The fake calls the first tool it is given: the custom one here.
    const r = await client.responses.create({
      model: model(), input: user('Fix it. #custom'), tools: [patch, weather],
    });
    const call = r.output.find((i) => i.type === 'custom_tool_call');
    assert.ok(call, JSON.stringify(r.output));
    assert.equal(call.name, 'apply_patch');
    assert.equal(call.input, '*** Begin Patch\n*** End Patch');
    assert.equal(r.output.find((i) => i.type === 'function_call'), undefined);
  });

  test(`${kind}: a stream parsed by the SDK's Responses stream helper`, async () => {
    const stream = client.responses.stream({
      model: model(), input: user('Think, then answer. #think'),
      reasoning: { effort: 'medium' },
    });
    const types = [];
    let text = '';
    for await (const event of stream) {
      types.push(event.type);
      if (event.type === 'response.output_text.delta') text += event.delta;
    }
    const r = await stream.finalResponse();
    assert.equal(types[0], 'response.created');
    assert.equal(types.at(-1), 'response.completed');
    assert.equal(text, 'Thought it through.');
    assert.equal(r.output_text, 'Thought it through.');
    assert.ok(r.output.some((i) => i.type === 'reasoning'), JSON.stringify(r.output));
  });

  test(`${kind}: a failure in the middle of a stream`, async () => {
    const stream = client.responses.stream({ model: model(), input: user('Go on. #cut') });
    const events = [];
    for await (const event of stream) events.push(event);
    const types = events.map((e) => e.type);
    assert.equal(types[0], 'response.created');
    assert.equal(types.at(-1), 'response.failed');
    assert.equal(types.filter((t) => t === 'response.failed').length, 1);
    assert.equal(types.includes('response.completed'), false);
    const failed = events.at(-1).response;
    assert.equal(failed.status, 'failed');
    assert.equal(failed.error.code, 'server_error');
    assert.match(failed.error.message, /stopped mid-reply/);
    const [entry] = await gw.log();
    assert.equal(entry.status, 200);
    assert.match(entry.error, /stopped mid-reply/);
  });
}
