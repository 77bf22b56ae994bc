// A minimal library for the loader tests: it only tells which build it is.
extern "C" int loader_fixture_id() {
    return LOADER_FIXTURE_ID;
}
