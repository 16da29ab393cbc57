list(APPEND ZAR_COMPILER_SOURCES graph/graph.cpp)
zar_compiler_tests(zar_graph_test graph/graph_test.cpp)
