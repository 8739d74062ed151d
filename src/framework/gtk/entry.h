// The one entry into the gtk backend that the program needs; free of GTK's
// own headers, so the program's start-up can choose it without seeing GTK.
#pragma once

#include <memory>

#include "framework/backend.h"

namespace framework {

// The backend of the real program (GTK 3 + WebKitGTK 4.1).
std::shared_ptr<Backend> make_gtk_backend();

}  // namespace framework
