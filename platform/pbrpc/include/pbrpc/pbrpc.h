// The whole pbrpc library: protobuf services over TCP.
#pragma once

#include "pbrpc/blocking_call.h"
#include "pbrpc/clock.h"
#include "pbrpc/closure.h"
#include "pbrpc/common.h"
#include "pbrpc/rpc_channel.h"
#include "pbrpc/rpc_client.h"
#include "pbrpc/rpc_controller.h"
#include "pbrpc/rpc_server.h"
#include "pbrpc/thread_group.h"
#include "pbrpc/timeout_manager.h"
