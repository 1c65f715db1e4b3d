// Shared set-up of the facade tests: the facade logger made once (into a
// temporary log folder) at debug level, and the routing centre back to its
// defaults with a recording receiver as its publisher.
#ifndef ZRVK_LIVEKIT_TEST_ENV_H
#define ZRVK_LIVEKIT_TEST_ENV_H

#include "ZRVKCommonPrefs.h"
#include "ZRVKToolDeviceModel.h"
#include "facade_media.h"
#include "logging/ZRVKLiveLogger.h"
#include "routing/ZRVKDataDistributeCenter.h"

#include <memory>
#include <string>

namespace facadetest {

inline void ensure_facade_logger() {
    if (ZRVKLiveLogger::liveLogerId() == -1) {
        // One folder in the build tree for every test process (lines are appended).
        ZRVKCommonPrefs::sharedPrefs()->setLoggerFileOutputDirectory(std::string(ZRVK_BINARY_DIR) +
                                                                     "/tests/facade-logs");
    }
    ZRVKLiveLogger::setLogLevel(1);
}

// The routing centre as a fresh process has it, encoders stopped.
inline std::shared_ptr<RecordingReceiver> reset_routing_centre() {
    ensure_facade_logger();
    auto c = ZRVKDataDistributeCenter::sharedInstance();
    c->stopEncoder();
    c->setVideoPushStreamWedge(false);
    c->setAudioPushStreamWedge(false);
    c->setVideoEncoderSwitch(true);
    c->setAudioEncoderSwitch(true);
    c->setAudioEncoderMute(false);
    c->setVideoEncoderBitrate(800);
    c->setVideoEncoderFps(15);
    c->setVideoEncoderKeyframeInterval(2);
    c->setVideoEncoderOutputSize(CGSize{0, 0});
    c->setDefaultSize(CGSize{0, 0});
    c->setVideoCodecType(0);
    ZRVKToolDeviceModel::setDeviceModel("");
    ZRVKToolDeviceModel::setPlatformVersion(12);
    auto receiver = std::make_shared<RecordingReceiver>();
    c->setPublisher(receiver);
    return receiver;
}

}  // namespace facadetest

#endif
