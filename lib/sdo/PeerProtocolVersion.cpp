#include "sdo/PeerProtocolVersion.h"

namespace {
thread_local int peer_version = CV_NO_PEER_VERSION;
}

int cv_peer_protocol_version() { return peer_version; }

void cv_set_peer_protocol_version(int version) { peer_version = version; }
