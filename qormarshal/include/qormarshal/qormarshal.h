// Every public header of qormarshal but qormarshal/Typed.h, which needs the compiler's C++20
// coroutines (include it yourself for the typed calls).
#pragma once
#include "qormarshal/Completion.h"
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
#include "qormarshal/TypedCalls.h"
