// Windows only: what the recorder's DllMain hands to the rest, and the export table edit.
#pragma once

namespace recorder {

// The recorder's own module handle, from DllMain, before anything else runs.
void setOwnModule(void* module);
// Makes GetProcAddress find nothing under `name` in the recorder's own export table: its
// address entry is set to 0, which the loader takes for an absent name. False when the name
// is not exported or the table cannot be written.
bool hideExport(const char* name);

}  // namespace recorder
