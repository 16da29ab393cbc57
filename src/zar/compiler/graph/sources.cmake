list(APPEND ZAR_COMPILER_SOURCES graph/graph.cpp)
zar_compiler_tests(zar_graph_test graph/graph_test.cpp)
list(APPEND ZAR_COMPILER_SOURCES graph/encoder.cpp graph/reference.cpp)
# The reference kernels and the tests that replay their formulas must not contract a * b + c.
list(APPEND ZAR_FP_STRICT_SOURCES graph/encoder.cpp graph/reference.cpp graph/reference_test.cpp)
zar_compiler_tests(zar_encoder_test graph/encoder_test.cpp graph/reference_test.cpp)
