/* A shared library that is not a module: it exports neither entry point. */
__attribute__((visibility("default"))) int qv_fixture_unrelated(void) {
    return 42;
}
