// Every public header of qormarshal.
#pragma once
#include "qormarshal/Discovery.h"
#include "qormarshal/Export.h"
#include "qormarshal/FunctionHandlers.h"
#include "qormarshal/MessageHandlerBase.h"
#include "qormarshal/MessageRegistrar.h"
#include "qormarshal/Pusher.h"
#include "qormarshal/RPCClient.h"
#include "qormarshal/RPCServer.h"
#include "qormarshal/Responder.h"
#include "qormarshal/Sender.h"
#include "qormarshal/Typed.h"
#include "qormarshal/TypedCalls.h"
