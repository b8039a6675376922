/* A plain library without the debug callback setter. */
__attribute__((visibility("default"))) int PlainValue(void) { return 7; }
