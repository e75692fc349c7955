#include "carvers/containers/transport_stream.h"

#include "source/byte_order.h"

namespace snapsalvage {

namespace {

// Within 3.2 seconds of 27 MHz clock, as consecutive transport packets are.
bool CloseTimestamps(uint32_t earlier, uint32_t later) {
  return ((later - earlier) & 0x3FFFFFFFu) <= 3200000u;
}

FileTypeCode RecogniseTransportStream(const uint8_t* s) {
  // Timestamped packets: a 4-byte clock before each sync byte.
  if (s[4] == 0x47 && s[196] == 0x47 && s[388] == 0x47) {
    const uint32_t t0 = Be32(s), t1 = Be32(s + 192), t2 = Be32(s + 384);
    if (CloseTimestamps(t0, t1) && CloseTimestamps(t1, t2)) return t0 == 0 ? M2tsStart : M2tsPacket;
  }
  if (s[0] == 0x47 && s[188] == 0x47 && s[376] == 0x47 && s[1] != 0x47 && s[189] != 0x47 &&
      s[377] != 0x47)
    return MpegTs;
  return kNoType;
}

// Packets inside a stream sit anywhere: they say nothing of where clusters begin.
constexpr TypeCodeRole kTransportStreamCodes[] = {
    {M2tsStart, nullptr, CarvePass::Recognised},
    {M2tsPacket, nullptr, CarvePass::Recognised, 0.0f},
    {MpegTs, nullptr, CarvePass::Recognised, 0.0f},
};

}  // namespace

constinit const FileFormat kTransportStreamFileFormat{
    .name = "MPEG transport stream",
    .recognise = RecogniseTransportStream,
    .codes = kTransportStreamCodes,
};

}  // namespace snapsalvage
