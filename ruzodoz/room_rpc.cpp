// Remote procedure calls and data streams of the room.
#include "ruzodoz/room.h"

namespace ruzodoz {

void Room::OnRpcAck(const std::string& requestID) { log().Debugw("rpc ack not handled", "requestID", requestID); }

void Room::OnRpcRequest(const std::string& callerIdentity, const std::string& requestID, const std::string& method,
                        const std::string&, std::chrono::nanoseconds, uint32_t) {
  log().Debugw("rpc request not handled", "caller", callerIdentity, "requestID", requestID, "method", method);
}

void Room::OnRpcResponse(const std::string& requestID, std::optional<std::string>, std::optional<RpcError>) {
  log().Debugw("rpc response not handled", "requestID", requestID);
}

void Room::OnStreamChunk(const pb::DataStream::Chunk&) {}
void Room::OnStreamHeader(const pb::DataStream::Header&, const std::string&) {}
void Room::OnStreamTrailer(const pb::DataStream::Trailer&) {}

void LocalParticipant::handleParticipantDisconnected(const std::string&) {}

}  // namespace ruzodoz
