# The outgoing HTTP client, provider request headers, signed-in accounts.
korv_test(http_client_test dispatch http_client_test.cpp)
# The client against a raw server: request bytes, reply spellings, kept connections.
korv_test(http_wire_test dispatch http_wire_test.cpp)
korv_test(upstream_test dispatch upstream_test.cpp)
# Accounts on the in-memory store.
korv_test(oauth_test config oauth_test.cpp)
# The client over TLS, HTTP/1.1 and HTTP/2, against a provider with its own CA.
korv_test(http_tls_test dispatch http_tls_test.cpp)
