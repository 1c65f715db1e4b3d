/*
 * Codec stage that drives the FDK AAC encoder beneath AudioEncoder. initialize() requires a live
 * session, then the common set-up calls create_encoder(), which configures the handle, reads the
 * frame length and gives the AudioSpecificConfig to the session. After that AudioEncoder::add()
 * hands over one PCM frame at a time to encode_frame(), and each piece of output goes on through
 * output_frame(). This object owns the handle, and a null m_encoder means that no encoder is open.
 */
#include "encoder/FDK_AACEncoder.h"

#include <cstring>

#include <fdk-aac/aacenc_lib.h>

#include "zrvk_log.h"

FDK_AACEncoder::FDK_AACEncoder(int aot) : m_aot(aot) {}

FDK_AACEncoder::~FDK_AACEncoder() { close_encoder(); }

void FDK_AACEncoder::close_encoder() {
    if (m_encoder) {
        aacEncClose(&m_encoder);
        m_encoder = nullptr;
    }
}

bool FDK_AACEncoder::initialize(const media_settings_t* settings) {
    if (!lock_as<IEncoderSession>(m_context)) {
        ZLOGW("FDK_AACEncoder::initialize can't continue because there is no Publisher");
        return false;
    }
    return AudioEncoder::initialize(settings);
}

bool FDK_AACEncoder::create_encoder() {
    static const char* fn = "create_encoder";
    // A repeated initialize() comes through here again, so the old handle is released before
    // aacEncOpen overwrites the pointer.
    close_encoder();
    // Module mask 0 asks the library to allocate all its encoder modules, so the same call serves
    // both AAC-LC and HE-AAC.
    if (aacEncOpen(&m_encoder, 0, static_cast<UINT>(m_channels)) != AACENC_OK) {
        ZLOGE("%s: Unable to open encoder", fn);
        m_encoder = nullptr;
        return false;
    }
    bool ok = false;
    // Every failed step breaks out with ok still false and reaches the single clean-up below, so
    // no half-configured handle stays in m_encoder.
    do {
        if (aacEncoder_SetParam(m_encoder, AACENC_AOT, static_cast<UINT>(m_aot)) != AACENC_OK) {
            ZLOGE("%s: Unable to set the AOT", fn);
            break;
        }
        if (aacEncoder_SetParam(m_encoder, AACENC_SAMPLERATE, static_cast<UINT>(m_sampleRate)) != AACENC_OK) {
            ZLOGE("%s: Unable to set the sample rate", fn);
            break;
        }
        // AudioEncoder::initialize() lets 7 and 8 channels through. They are refused here because
        // the channel count is passed directly as the channel mode.
        if (m_channels < 1 || m_channels > 6) {
            ZLOGE("%s: Unsupported channels %d", fn, m_channels);
            break;
        }
        // Channel modes 1..6 are the layouts of 1..6 channels.
        if (aacEncoder_SetParam(m_encoder, AACENC_CHANNELMODE, static_cast<UINT>(m_channels)) != AACENC_OK) {
            ZLOGE("%s: Unable to set the channel mode", fn);
            break;
        }
        if (aacEncoder_SetParam(m_encoder, AACENC_CHANNELORDER, 0) != AACENC_OK) {
            ZLOGE("%s: Unable to set the wav channel order\n", fn);
            break;
        }
        if (aacEncoder_SetParam(m_encoder, AACENC_BITRATEMODE, 0) != AACENC_OK) {
            ZLOGE("%s: Unable to set the CBR bitrate mode", fn);
            break;
        }
        if (aacEncoder_SetParam(m_encoder, AACENC_BITRATE, static_cast<UINT>(m_bitrate)) != AACENC_OK) {
            ZLOGE("%s: Unable to set bitrate (%d bps)\n", fn, m_bitrate);
            break;
        }
        if (aacEncoder_SetParam(m_encoder, AACENC_TRANSMUX, TT_MP4_ADTS) != AACENC_OK) {
            ZLOGE("%s: Unable to set the ADTS transmux", fn);
            break;
        }
        // A call with all-null arguments makes the library apply the parameters set above. It has
        // to precede aacEncInfo, whose frame length and configuration depend on them.
        if (aacEncEncode(m_encoder, nullptr, nullptr, nullptr, nullptr) != AACENC_OK) {
            ZLOGE("%s: Unable to initialize the encoder", fn);
            break;
        }
        AACENC_InfoStruct info = {};
        if (aacEncInfo(m_encoder, &info) != AACENC_OK) {
            ZLOGE("%s: Unable to get the encoder info", fn);
            break;
        }
        if (info.confSize == 0) {
            ZLOGE("%s: Unable to get ASC", fn);
            break;
        }
        // Length in samples per channel, typically 1024 for AAC-LC and 2048 for HE-AAC.
        // AudioEncoder cuts the PCM and advances output time by this value.
        m_frameSize = static_cast<int>(info.frameLength);
        m_outputSize = kOutputBytes;
        if (auto session = lock_as<IEncoderSession>(m_context)) {
            session->SetAudioSpecificConfig(info.confBuf, static_cast<int>(info.confSize));
        }
        ok = true;
    } while (false);
    if (!ok) {
        close_encoder();
    }
    return ok;
}

bool FDK_AACEncoder::encode_frame(void* pcm, int bytes) {
    if (!m_encoder) {
        ZLOGE("error to encode AAC frame, encoder doesn't open");
        return false;
    }
    const int sampleBytes = bytes_per_sample();
    uint8_t* in = static_cast<uint8_t*>(pcm);
    // FDK counts input over all channels: a 1024-unit stereo frame has 4096 bytes, which makes
    // 2048 samples.
    int remaining = bytes / sampleBytes;    // samples of all channels
    bool ok = true;
    // One call normally takes the whole frame; keep feeding what it leaves
    // (a few calls at most).
    for (int round = 0; remaining > 0 && round < 8; ++round) {
        // The descriptors expect arrays of pointers, identifiers and sizes; with one buffer, the
        // address of a local serves as a one-element array. They are rebuilt each round because in
        // and remaining move.
        void* inPtr = in;
        INT inId = IN_AUDIO_DATA;
        INT inSize = remaining * sampleBytes;
        INT inElSize = sampleBytes;
        AACENC_BufDesc inDesc = {};
        inDesc.numBufs = 1;
        inDesc.bufs = &inPtr;
        inDesc.bufferIdentifiers = &inId;
        inDesc.bufSizes = &inSize;
        inDesc.bufElSizes = &inElSize;

        void* outPtr = m_output.data();
        INT outId = OUT_BITSTREAM_DATA;
        INT outSize = static_cast<INT>(m_output.size());
        INT outElSize = 1;
        AACENC_BufDesc outDesc = {};
        outDesc.numBufs = 1;
        outDesc.bufs = &outPtr;
        outDesc.bufferIdentifiers = &outId;
        outDesc.bufSizes = &outSize;
        outDesc.bufElSizes = &outElSize;

        AACENC_InArgs inArgs = {};
        inArgs.numInSamples = remaining;
        AACENC_OutArgs outArgs = {};
        AACENC_ERROR err = aacEncEncode(m_encoder, &inDesc, &outDesc, &inArgs, &outArgs);
        if (err == AACENC_ENCODE_EOF) {
            return ok;
        }
        if (err != AACENC_OK) {
            ZLOGE("%s: error to encode (%d)", "encode_frame", static_cast<int>(err));
            return false;
        }
        if (outArgs.numOutBytes > 0) {
            // The encoder may take PCM without producing bytes yet; nothing is delivered then and
            // output time stands still. A failed delivery is remembered in ok, but the rest of the
            // frame is still fed.
            ok = output_frame(m_output.data(), outArgs.numOutBytes, true) && ok;
        }
        if (outArgs.numInSamples <= 0 && outArgs.numOutBytes <= 0) {
            break;  // the encoder takes nothing more now
        }
        // Advances by what the encoder really took, capped so that remaining cannot go negative.
        // If it takes 1500 of 2048 samples, the next round offers 548, starting 3000 bytes further
        // on.
        int used = outArgs.numInSamples > remaining ? remaining : outArgs.numInSamples;
        remaining -= used;
        in += static_cast<size_t>(used) * sampleBytes;
    }
    return ok;
}

void FDK_AACEncoder::finish_encode() {}

int FDK_AACEncoder::get_extra(uint8_t* buffer, int size) {
    if (!buffer || size <= 0 || !m_encoder) {
        return -1;
    }
    AACENC_InfoStruct info = {};
    if (aacEncInfo(m_encoder, &info) != AACENC_OK) {
        ZLOGE("%s: Unable to get the encoder info", "get_extra");
        return -2;
    }
    if (info.confSize == 0) {
        ZLOGE("%s: Unable to get ASC", "get_extra");
        return -3;
    }
    // A buffer that is too small is left untouched, since a truncated configuration would be of no
    // use to a decoder.
    if (static_cast<UINT>(size) < info.confSize) {
        return -4;
    }
    memcpy(buffer, info.confBuf, info.confSize);
    return static_cast<int>(info.confSize);
}
