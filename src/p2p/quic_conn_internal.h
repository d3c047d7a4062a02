#pragma once
// What the files of one QUIC connection (quic_conn*.cpp) share: the ngtcp2 callbacks
// make_callbacks installs that live beside the code they serve, and two helpers of all
// callbacks. Strand only.

#include <cstddef>
#include <cstdint>
#include <functional>
#include <vector>

#include <ngtcp2/ngtcp2.h>

#include "p2p/endpoint_internal.h"

namespace p2p_internal {

// The connection an ngtcp2 callback's user data names.
inline Conn* self(void* user_data) { return static_cast<Conn*>(user_data); }

inline void wake(const std::vector<std::function<void()>>& wakers) {
  for (auto& w : wakers) w();
}

// Stream events (quic_conn_streams.cpp).
int cb_recv_stream_data(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t offset, const uint8_t* data, size_t len,
                        void* ud, void* stream_ud);
int cb_stream_open(ngtcp2_conn* qc, int64_t id, void* ud);
int cb_acked(ngtcp2_conn* qc, int64_t id, uint64_t offset, uint64_t len, void* ud, void* stream_ud);
int cb_stream_close(ngtcp2_conn* qc, uint32_t flags, int64_t id, uint64_t code, void* ud, void* stream_ud);
int cb_stream_reset(ngtcp2_conn* qc, int64_t id, uint64_t final_size, uint64_t code, void* ud, void* stream_ud);

// Decrypts a packet and notes what it carries for the read under way (quic_conn_read.cpp).
int cb_decrypt(uint8_t* dest, const ngtcp2_crypto_aead* aead, const ngtcp2_crypto_aead_ctx* aead_ctx,
               const uint8_t* ciphertext, size_t ciphertextlen, const uint8_t* nonce, size_t noncelen, const uint8_t* aad,
               size_t aadlen);

}  // namespace p2p_internal
