# Provider model lists and model tests.
korv_test(models_parse_test upstream models_parse_test.cpp)
