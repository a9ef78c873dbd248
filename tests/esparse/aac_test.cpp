// ADTS headers and AudioSpecificConfig.
#include <gtest/gtest.h>

#include <cstdint>
#include <vector>

#include "esparse.h"
#include "log_capture.h"

namespace {

using bytes = std::vector<uint8_t>;

// The position is the sampling frequency index that both formats store: 44100 sits at 4 and 8000
// at 11.
const int32_t k_rates[12] = {96000, 88200, 64000, 48000, 44100, 32000, 24000, 22050, 16000, 12000, 11025, 8000};

// Pins the bit layout by hand. Profile 1 and index 4 give 0x50. The frame length is 100 + 7 = 107,
// in 13 bits 00 00001101 011: the middle eight are 0x0D, and the last three join five ones of the
// fullness to make 0x7F. Six more ones and two zero bits make 0xFC.
TEST(AacAdts, EncodeExample) {
    uint8_t b[7];
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 44100, 2, 100), 0);
    EXPECT_EQ(bytes(b, b + 7), (bytes{0xFF, 0xF1, 0x50, 0x80, 0x0D, 0x7F, 0xFC}));
    mfmt_audio_aac_adts_header h{};
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b, 7, &h), 0);
    EXPECT_EQ(h.header, b);
    EXPECT_EQ(h.header_end, 7);
    EXPECT_EQ(h.syncword, 0xFFF);
    EXPECT_EQ(h.id, 0);
    EXPECT_EQ(h.layer, 0);
    EXPECT_EQ(h.protection_absent, 1);
    EXPECT_EQ(h.profile, 1);
    EXPECT_EQ(h.sampling_frequency_index, 4);
    EXPECT_EQ(h.sample_rate, 44100u);
    EXPECT_EQ(h.channel_configuration, 2);
    EXPECT_EQ(h.frame_length, 107);
    EXPECT_EQ(h.buffer_fullness, 0x7FF);
    // The two low bits of the last byte are 00, yet one block is expected: the stream holds the
    // count minus one.
    EXPECT_EQ(h.raw_data_blocks, 1);
}

// Every field survives encode then decode; the frame length up to its 13 bits.
TEST(AacAdts, EncodeDecodeRoundTrip) {
    for (int32_t i = 0; i < 12; ++i) {
        for (uint32_t ch = 0; ch < 8; ++ch) {
            // With the 7 header bytes, 8184 gives 8191, the largest 13-bit length, and 2040 gives
            // 2047, which fills the low 11 bits and leaves the top two clear.
            for (uint32_t payload : {0u, 1u, 2040u, 8184u}) {
                uint8_t b[7];
                // Both are derived from the channel count, so they vary without more loops: 7
                // channels give id 1 and profile 3.
                const int32_t id = static_cast<int32_t>(ch & 1), profile = static_cast<int32_t>(ch % 4);
                ASSERT_EQ(mfmt_audio_aac_adts_header_encode(b, id, 0, profile, k_rates[i], ch, payload), 0);
                mfmt_audio_aac_adts_header h{};
                ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b, 7, &h), 0);
                EXPECT_EQ(h.id, id);
                EXPECT_EQ(h.profile, profile);
                EXPECT_EQ(h.sampling_frequency_index, i);
                EXPECT_EQ(h.sample_rate, static_cast<uint32_t>(k_rates[i]));
                EXPECT_EQ(h.channel_configuration, ch);
                EXPECT_EQ(h.frame_length, payload + 7);
            }
        }
    }
}

TEST(AacAdts, FrameLongerThan13BitsIsRefused) {
    uint8_t b[7] = {1, 2, 3, 4, 5, 6, 7};
    // 8185 + 7 is 8192, the first length that needs a fourteenth bit.
    EXPECT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 48000, 2, 8185), -1);
    // Adding 7 to this payload in 32 bits wraps to 6, so a check made on the wrapped sum would
    // accept it.
    EXPECT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 48000, 2, 0xFFFFFFFFu), -1);
    // A refused call must leave the caller's buffer as it was.
    EXPECT_EQ(bytes(b, b + 7), (bytes{1, 2, 3, 4, 5, 6, 7}));
    EXPECT_EQ(mfmt_audio_aac_adts_header_encode(nullptr, 0, 0, 1, 48000, 2, 10), -1);
}

TEST(AacAdts, RateOutsideTableGetsEscapeIndex) {
    uint8_t b[7];
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 44000, 2, 100), 0);
    mfmt_audio_aac_adts_header h{};
    // A marker value: index 15 names no rate, so decoding succeeds but must not write this field.
    h.sample_rate = 12345;
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b, 7, &h), 0);
    EXPECT_EQ(h.sampling_frequency_index, 15);
    EXPECT_EQ(h.sample_rate, 12345u); // left as it was
    // The remembered index does not leak into the next lookup.
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 8000, 1, 0), 0);
    ASSERT_EQ(mfmt_audio_aac_adts_header_encode(b, 0, 0, 1, 7999, 1, 0), 0);
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b, 7, &h), 0);
    EXPECT_EQ(h.sampling_frequency_index, 15);
}

TEST(AacAdts, DecodeSearchAndErrors) {
    const bytes b = {0x00, 0x12, 0xFF, 0xFF, 0xF0, 0x50, 0x80, 0x0D, 0x7F, 0xFC, 0xAB, 0xCD};
    mfmt_audio_aac_adts_header h{};
    // FF F at offset 2 ends in 0xFFF too: the first match wins.
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(b.data() + 1, 11, &h), 0);
    EXPECT_EQ(h.header, b.data() + 2);
    // header_end counts from the pointer passed in, not from the header: the match lies 1 byte in,
    // and 1 + 7 is 8.
    EXPECT_EQ(h.header_end, 8);

    // 0xF8 sets id to 1 and clears protection_absent, so a CRC follows the 7 header bytes, at
    // offsets 10 and 11. A length of 12 just includes it.
    const bytes at3 = {0x01, 0x02, 0x03, 0xFF, 0xF8, 0x50, 0x80, 0x0D, 0x7F, 0xFC, 0xAB, 0xCD};
    h = {};
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(at3.data(), 12, &h), 0);
    EXPECT_EQ(h.header, at3.data() + 3);
    EXPECT_EQ(h.header_end, 10);
    EXPECT_EQ(h.protection_absent, 0);
    EXPECT_EQ(h.id, 1);
    EXPECT_EQ(h.crc, 0xABCD);

    // The CRC bytes lie outside the buffer: crc untouched.
    h.crc = 0x1111;
    ASSERT_EQ(mfmt_audio_aac_adts_header_decode(at3.data(), 11, &h), 0);
    EXPECT_EQ(h.crc, 0x1111);

    const bytes none(20, 0x12);
    // -2 means that no usable syncword was found; -1 is for bad arguments, including a buffer
    // shorter than one header.
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(none.data(), 20, &h), -2);
    // The syncword must leave 7 header bytes in the buffer.
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(at3.data(), 9, &h), -2);
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(at3.data() + 3, 6, &h), -1);
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(nullptr, 7, &h), -1);
    EXPECT_EQ(mfmt_audio_aac_adts_header_decode(at3.data(), 12, nullptr), -1);
}

TEST(AacConfig, EncodeDecodeExamples) {
    orvex_test::log_capture cap;
    uint8_t b[5] = {0};
    ASSERT_EQ(mfmt_audio_aac_config_encode(b, 5, 2, 44100, 2), 2);
    // Five bits of object type 2, four of index 4, four of channels 2 and three zeros: 00010 0100
    // 0010 000 is 0x12 0x10.
    EXPECT_EQ(bytes(b, b + 2), (bytes{0x12, 0x10}));
    mfmt_audio_aac_config c{};
    ASSERT_EQ(mfmt_audio_aac_config_decode(b, 2, &c), 0);
    EXPECT_EQ(c.object_type, 2);
    EXPECT_EQ(c.sampling_frequency_index, 4);
    EXPECT_EQ(c.sample_frequency, 44100);
    EXPECT_EQ(c.channels, 2);
    // Has to come before the 44000 call, whose warning would be counted in the same capture.
    EXPECT_EQ(cap.count(), 0u);

    ASSERT_EQ(mfmt_audio_aac_config_encode(b, 5, 2, 44000, 2), 5);
    // Index 15 announces an explicit rate; the last three bytes, 00 AB E0, are 44000 in big-endian
    // order.
    EXPECT_EQ(bytes(b, b + 5), (bytes{0x17, 0x90, 0x00, 0xAB, 0xE0}));
    EXPECT_TRUE(cap.has({"] warn: mfmt_audio_aac_config_encode(buf[", "], object_type_index[2], "
                         "sample_frequency[44000], channels[2]) not stand sample frequency. "
                         "src/frameworks/lib/orvex/esparse/audio_aac:", "\r\n"}));
    ASSERT_EQ(mfmt_audio_aac_config_decode(b, 5, &c), 0);
    EXPECT_EQ(c.sampling_frequency_index, 15);
    EXPECT_EQ(c.sample_frequency, 44000);
    EXPECT_EQ(c.channels, 2);

    uint8_t s[5] = {0, 0, 0xEE, 0xEE, 0xEE};
    EXPECT_EQ(mfmt_audio_aac_config_encode(s, 2, 2, 44000, 2), -2);
    // The two leading bytes are written before the missing room is reported; the 0xEE bytes prove
    // that nothing is stored past the given length.
    EXPECT_EQ(bytes(s, s + 5), (bytes{0x17, 0x90, 0xEE, 0xEE, 0xEE}));
    EXPECT_TRUE(cap.has({"] err: mfmt_audio_aac_config_encode(", "sample_frequency[44000]",
                         ") buffer overflow, at least need 5 bytes buf. "}));
    EXPECT_EQ(mfmt_audio_aac_config_encode(nullptr, 5, 2, 44100, 2), -1);
    EXPECT_EQ(mfmt_audio_aac_config_encode(s, 1, 2, 44100, 2), -1);
    EXPECT_TRUE(cap.has({"] err: mfmt_audio_aac_config_encode(buf[", ") failed with invalid param. "}));
}

TEST(AacConfig, DecodeTableEdges) {
    struct row {
        bytes in;
        int32_t rc;
        uint8_t index;
        uint16_t rate;
    };
    // 96000 is 0x17700, and its low 16 bits 0x7700 are 30464; likewise 88200 - 65536 is 22664.
    const row rows[] = {
        {{0x10, 0x10}, 0, 0, 30464}, // 96000 keeps its low 16 bits
        {{0x10, 0x90}, 0, 1, 22664},
        {{0x15, 0x88}, 0, 11, 8000},
        {{0x16, 0x88}, -1, 13, 0},
        {{0x17, 0x90}, -1, 15, 0},              // escape without the rate bytes
        {{0x17, 0x90, 0x00, 0xAB}, -1, 15, 0},  // still one short
    };
    for (const auto &r : rows) {
        SCOPED_TRACE(::testing::PrintToString(r.in));
        mfmt_audio_aac_config c{};
        EXPECT_EQ(mfmt_audio_aac_config_decode(r.in.data(), static_cast<uint32_t>(r.in.size()), &c), r.rc);
        // Compared on failing rows too, because the index is stored before the input is refused.
        // The rate is compared on success alone.
        EXPECT_EQ(c.sampling_frequency_index, r.index);
        if (r.rc == 0) {
            EXPECT_EQ(c.sample_frequency, r.rate);
        }
    }
    mfmt_audio_aac_config c;
    const uint8_t b[2] = {0x12, 0x10};
    EXPECT_EQ(mfmt_audio_aac_config_decode(b, 1, &c), -1);
    EXPECT_EQ(mfmt_audio_aac_config_decode(nullptr, 2, &c), -1);
    EXPECT_EQ(mfmt_audio_aac_config_decode(b, 2, nullptr), -1);
}

TEST(AacConfig, RoundTripsEveryRateAndChannelCount) {
    for (int32_t i = 0; i < 12; ++i) {
        for (int32_t ch = 0; ch < 16; ++ch) {
            // 31 is the largest value that the five type bits can hold, as 15 is for the four
            // channel bits.
            for (int32_t ot : {1, 2, 5, 29, 31}) {
                uint8_t b[5];
                ASSERT_EQ(mfmt_audio_aac_config_encode(b, 5, ot, k_rates[i], ch), 2);
                mfmt_audio_aac_config c{};
                ASSERT_EQ(mfmt_audio_aac_config_decode(b, 2, &c), 0);
                EXPECT_EQ(c.object_type, ot);
                EXPECT_EQ(c.sampling_frequency_index, i);
                // The decoded rate has 16 bits, so the two rates above 65535 are compared after
                // the same truncation.
                EXPECT_EQ(c.sample_frequency, static_cast<uint16_t>(k_rates[i]));
                EXPECT_EQ(c.channels, ch);
            }
        }
    }
}

} // namespace
