// Small helpers without state: the last component of a path, and (for tracing and timing) a
// millisecond tick and short date texts.
#ifndef CLIMORA_UTIL_H
#define CLIMORA_UTIL_H

// The text after the last '\' or '/' of path, inside path itself; a separator in the first
// position only is kept ("\meter" stays "\meter").
const char* FileNameOnly(const char* path);

#endif
