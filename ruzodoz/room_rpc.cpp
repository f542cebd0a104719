// The room's side of remote procedure calls and data streams: the methods it serves, and the
// engine's RPC and stream events handed on.
#include <system_error>

#include "core/task.h"
#include "ruzodoz/room.h"
#include "ruzodoz/stream_receiver.h"

namespace ruzodoz {

// The check and the insert are one LoadOrStore, so a second registration of a name fails and
// leaves the first handler serving it.
core::Error Room::RegisterRpcMethod(const std::string& method, RpcHandlerFunc handler) {
  if (!rpcHandlers_.LoadOrStore(method, std::move(handler)).second) {
    return core::Error::New("rpc handler already registered for method: " + method +
                            ", unregisterRpcMethod before trying to register again");
  }
  return {};
}

void Room::UnregisterRpcMethod(const std::string& method) { rpcHandlers_.Delete(method); }

// Each request is acknowledged before anything about it is checked, so a caller whose request is
// then refused still gets its ack first. After that, each path through the body publishes one
// response: the handler's payload or an error.
void Room::OnRpcRequest(const std::string& callerIdentity, const std::string& requestID, const std::string& method,
                        const std::string& payload, std::chrono::nanoseconds responseTimeout, uint32_t version) {
  gate_->Run([&] {
    (void)engine_->publishRpcAck(callerIdentity, requestID);
    auto fail = [&](const RpcError& err) {
      (void)engine_->publishRpcResponse(callerIdentity, requestID, std::nullopt, err);
    };
    // The version is checked before the method is looked up, so a request of another version never
    // reaches a handler, even one registered for its method.
    if (version != 1) return fail(rpcErrorFromBuiltInCodes(RpcUnsupportedVersion));
    auto handler = rpcHandlers_.Load(method);
    if (!handler) return fail(rpcErrorFromBuiltInCodes(RpcUnsupportedMethod));

    core::Result<std::string> response;
    // The handler is application code that runs inside this call. Whatever it throws is turned
    // into a failed result here, so it takes the same path as an error the handler returns.
    try {
      response = (*handler)(RpcInvocationData{requestID, callerIdentity, payload, responseTimeout});
    } catch (const std::exception& e) {
      response = core::Fail(core::Error::New(e.what()));
    } catch (...) {
      response = core::Fail(core::Error::New("unknown exception"));
    }
    if (!response) {
      // An RpcError goes to the caller as it is, even when wrapped in another error: one with code
      // 101 under a "context" wrapper still arrives as 101.
      if (const RpcError* err = core::As<RpcError>(response.error())) return fail(*err);
      // The error's own text stays in this side's log; the caller gets only the generic
      // application error.
      engine_->peerLogs().LogFrom(
          callerIdentity, log(), core::LogLevel::kWarn,
          "unexpected error returned by RPC handler for method, using application error instead", response.error(),
          "method", core::Wire(method));
      return fail(rpcErrorFromBuiltInCodes(RpcApplicationError));
    }
    // The limit is inclusive: a response of exactly MaxPayloadBytes is sent, and one byte more
    // becomes an error response.
    if (response->size() > MaxPayloadBytes) return fail(rpcErrorFromBuiltInCodes(RpcResponsePayloadTooLarge));
    (void)engine_->publishRpcResponse(callerIdentity, requestID, std::move(*response), std::nullopt);
  });
}

// The sender goes along with the ID, because a reply counts only when it comes from the
// participant that was called.
void Room::OnRpcAck(const std::string& requestID, const std::string& senderIdentity) {
  gate_->Run([&] { localParticipant_->HandleIncomingRpcAck(requestID, senderIdentity); });
}

void Room::OnRpcResponse(const std::string& requestID, std::optional<std::string> payload,
                         std::optional<RpcError> error, const std::string& senderIdentity) {
  gate_->Run([&] {
    localParticipant_->HandleIncomingRpcResponse(requestID, std::move(payload), std::move(error), senderIdentity);
  });
}

core::Error Room::RegisterTextStreamHandler(const std::string& topic, TextStreamHandler handler) {
  return streams_->RegisterTextStreamHandler(topic, std::move(handler));
}

void Room::UnregisterTextStreamHandler(const std::string& topic) { streams_->UnregisterTextStreamHandler(topic); }

core::Error Room::RegisterByteStreamHandler(const std::string& topic, ByteStreamHandler handler) {
  return streams_->RegisterByteStreamHandler(topic, std::move(handler));
}

void Room::UnregisterByteStreamHandler(const std::string& topic) { streams_->UnregisterByteStreamHandler(topic); }

// An empty result from handleHeader means there is no handler to start for this stream.
void Room::OnStreamHeader(const pb::DataStream::Header& header, const std::string& participantIdentity) {
  gate_->Run([&] {
    auto run = streams_->handleHeader(header, participantIdentity);
    if (!run) return;
    // The reader is registered already, so chunks that come before the handler reads are kept.
    try {
      // The handler gets a task of its own, so reading a long stream does not hold up the chunks
      // it waits for. The task captures the gate and the callable, not the room.
      core::Go([gate = gate_, run = std::move(run)] { gate->Run(run); });
    } catch (const std::system_error& e) {
      // Out of threads: the stream goes unread (its trailer forgets it), the channel goes on.
      engine_->peerLogs().LogFrom(participantIdentity, log(), core::LogLevel::kError, "stream handler not started",
                                  core::Error::New(e.what()), "streamId", core::Wire(header.stream_id()));
    }
  });
}

void Room::OnStreamChunk(const pb::DataStream::Chunk& chunk, const std::string& participantIdentity) {
  gate_->Run([&] { streams_->handleChunk(chunk, participantIdentity); });
}

void Room::OnStreamTrailer(const pb::DataStream::Trailer& trailer, const std::string& participantIdentity) {
  gate_->Run([&] { streams_->handleTrailer(trailer, participantIdentity); });
}

}  // namespace ruzodoz
