vuna_add_test(NAME test_securec SOURCES platform/test_securec.cpp LIBS sec_shared)
vuna_add_test(NAME test_ai_infra_log
  SOURCES platform/test_ai_infra_log.cpp platform/log_line/engine_client.cpp
  LIBS ai_infra_log vuna_internal_headers
  LABELS concurrency)
