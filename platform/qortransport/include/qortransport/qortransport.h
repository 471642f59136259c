// Every public header of qortransport.
#pragma once
#include "qortransport/Export.h"
#include "qortransport/InProcessTransport.h"
#include "qortransport/Resolver.h"
#include "qortransport/SocketTransport.h"
#include "qortransport/Transport.h"
