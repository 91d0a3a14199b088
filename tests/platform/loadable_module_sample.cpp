// A shared object for the loader's tests, with one exported function.
extern "C" __attribute__((visibility("default"))) int loadable_module_sample_value() { return 42; }
