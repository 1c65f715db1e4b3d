/* The cloud-control keys of the facade: how the companion layer's
 * cloud-control dictionary becomes the publishing core's CloudControlPubAll.
 *
 * Each field is read from its key, in the order of the record, into a zeroed
 * record; a missing key gives the field's default. Only "vb" and "ab" are
 * scaled (kbit/s to bit/s). The values come from outside: one that is not an
 * integer, beyond int32, or whose stored form does not fit its field
 * (negative into an unsigned field, a scaled bitrate beyond uint32, "enable"
 * beyond 16 bits) counts as missing, with a warning. */
#ifndef ZRVK_CLOUD_CONTROL_KEYS_H
#define ZRVK_CLOUD_CONTROL_KEYS_H

#include "ZRVKDictionary.h"
#include "publish_types.h"

/* Key of the stream-status interval (seconds). */
#define ZRVK_CC_KEY_STREAM_STATUS_INTERVAL "stream_status_interval"

/* Fills `out` (zeroed first) from `dict`; returns how many present keys
 * were refused and replaced by their default. */
int zrvk_cloud_control_from_dictionary(const ZRVKDictionary& dict, CloudControlPubAll* out);

#endif
