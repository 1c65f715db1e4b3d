/* The device model and platform version the facade asks about. On this
 * system both are settings (the host or a test sets them): the model is a
 * text such as "iphone10,3" ("" until set), the version a number such as
 * 12.1 (12 until set). */
#ifndef ZRVK_TOOL_DEVICE_MODEL_H
#define ZRVK_TOOL_DEVICE_MODEL_H

#include <string>

class ZRVKToolDeviceModel {
public:
    /* True when the device is a model "iphoneN,M" older than `model` of the
     * same form: N, then M, compared as numbers ("iphone10,1" is not below
     * "iphone9,1"). False when either text is not of that form. */
    static bool isDeviceBelowModel(const std::string& model);

    static void setDeviceModel(const std::string& model);
    static std::string deviceModel();
    static void setPlatformVersion(double version);
    static double platformVersion();
};

#endif
