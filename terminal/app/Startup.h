// Program start-up checks that run before the window exists.
#pragma once

namespace kestrin {

// Takes the "TForm2" lock. When another terminal holds it, tells the operator
// and returns true: this start must end without touching the running one.
bool RefuseSecondInstance();

} // namespace kestrin
