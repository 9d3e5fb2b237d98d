#ifndef CLIMORA_DEBUG_H
#define CLIMORA_DEBUG_H
#endif
