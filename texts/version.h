#pragma once

// The release number, in one place: the caption tables splice it into their
// texts, the rescue report records it, and CMake reads the project's version
// from this line, so it must stay a plain quoted MAJOR.MINOR literal.
#define SNAPSALVAGE_VERSION "1.53"
