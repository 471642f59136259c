// Export macro of qormarshal: symbols are hidden unless marked.
#pragma once
#define QORMARSHAL_EXPORT __attribute__((visibility("default")))
