#ifndef CV_SDO_PEERPROTOCOLVERSION_H
#define CV_SDO_PEERPROTOCOLVERSION_H

// The protocol version of the peer at the other end of the calling thread's
// connection. It is kept per thread: the transaction a thread runs sets it
// when it learns the peer's version and clears it when it ends.

// The answer while the calling thread talks to no peer of known version.
constexpr int CV_NO_PEER_VERSION = -1;
// The version that encoders assume for a peer without a known version.
constexpr int CV_UNVERSIONED_PEER_VERSION = 231;

int cv_peer_protocol_version();
// Sets the calling thread's peer version; CV_NO_PEER_VERSION clears it.
void cv_set_peer_protocol_version(int version);

#endif
