// Export macro of qorcore: symbols are hidden unless marked.
#pragma once
#if defined(QORCORE_BUILDING)
#define QORCORE_EXPORT __attribute__((visibility("default")))
#else
#define QORCORE_EXPORT __attribute__((visibility("default")))
#endif
