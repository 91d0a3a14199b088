// Shared objects for the loader's tests: a module (MODULE) that needs a
// library (LIBRARY) that is nowhere the loader looks at run time.
#ifdef LIBRARY
extern "C" __attribute__((visibility("default"))) int loadable_module_absent_value() { return 41; }
#else
extern "C" int loadable_module_absent_value();
extern "C" __attribute__((visibility("default"))) int loadable_module_broken_value() {
  return loadable_module_absent_value() + 1;
}
#endif
