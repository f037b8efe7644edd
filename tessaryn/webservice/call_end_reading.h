// How a request's end reads for a caller that sends the call until the server takes it
// (CallEnd, call_until_taken.h): the request path's completion and its reading of the answer,
// in one.
#pragma once

#include "tessaryn/webservice/base_service.h"
#include "tessaryn/webservice/call_until_taken.h"

namespace tessaryn {

// Sets `model.read` (keeping what it held) and answers the completion that tells `ended` how
// the call ended, once, on the main queue. An empty `ended` gives an empty completion.
WebServiceCompletion callEndCompletion(RequestModel& model, CallEnded ended);

}  // namespace tessaryn
