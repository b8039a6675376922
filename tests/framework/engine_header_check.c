/* Compiled as C into the fixture engine library: the engine interface
 * header must stay usable from C. */
#include "cx_engine.h"

/* A table of the entry types in interface order, as a C host would bind it. */
struct TFixtureEntryTable {
#define CX_FIXTURE_FIELD(n, name) T##name name;
  CX_ENGINE_ENTRIES(CX_FIXTURE_FIELD)
#undef CX_FIXTURE_FIELD
  TSetCryptDebugCallBackProc SetCryptDebugCallBackProc;
};

/* Referenced nowhere; its size only proves the types are complete. */
int cx_fixture_entry_table_size(void) { return (int)sizeof(struct TFixtureEntryTable); }
