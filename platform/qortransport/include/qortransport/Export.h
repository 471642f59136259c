// Export macro of qortransport: symbols are hidden unless marked.
#pragma once
#define QORTRANSPORT_EXPORT __attribute__((visibility("default")))
