// Only the release runtime exists here (no debug heap); the library includes this name.
#pragma once

#include <vcruntime_new.h>
