// Whether the program's display can be reached, asked before Qt starts.
#pragma once

namespace lwpanel {

// Qt ends the process when it cannot reach the display; asking first lets the start-up
// fail with its message and exit code instead.
bool DisplayReachable();

}  // namespace lwpanel
