/*
 * ZRVKLiveKit: host-registered URL protocols. See zrvk_host.h.
 */
#include <string.h>

#include "libavutil/avstring.h"
#include "libavutil/log.h"
#include "libavutil/mem.h"
#include "libavutil/thread.h"

#include "zrvk_protocols.h"

#define ZRVK_PROTOCOL_SLOTS 100 /* the last one stays empty and ends the list */

static const URLProtocol *url_protocols_ext[ZRVK_PROTOCOL_SLOTS];
/* Registration and the copy taken by lookups never interleave. */
static AVMutex url_protocols_ext_lock = AV_MUTEX_INITIALIZER;

void av_register_protocol(const URLProtocol *protocol)
{
    if (!protocol || !protocol->name) {
        /* A nameless record would crash the lookup by scheme. */
        av_log(NULL, AV_LOG_WARNING, "av_register_protocol: protocol without a name ignored\n");
        return;
    }
    ff_mutex_lock(&url_protocols_ext_lock);
    if (url_protocols_ext[ZRVK_PROTOCOL_SLOTS - 2]) {
        ff_mutex_unlock(&url_protocols_ext_lock);
        av_log(NULL, AV_LOG_WARNING,
               "av_register_protocol: %d protocols already registered, \"%s\" ignored\n",
               ZRVK_PROTOCOL_SLOTS - 1, protocol->name ? protocol->name : "");
        return;
    }
    memmove(url_protocols_ext + 1, url_protocols_ext,
            (ZRVK_PROTOCOL_SLOTS - 2) * sizeof(*url_protocols_ext));
    url_protocols_ext[0] = protocol;
    ff_mutex_unlock(&url_protocols_ext_lock);
}

static int protocol_allowed(const URLProtocol *up, const char *whitelist,
                            const char *blacklist)
{
    if (whitelist && *whitelist && !av_match_name(up->name, whitelist))
        return 0;
    if (blacklist && *blacklist && av_match_name(up->name, blacklist))
        return 0;
    return 1;
}

const URLProtocol **ff_zrvk_get_protocols(const URLProtocol *const *builtin,
                                          const char *whitelist,
                                          const char *blacklist)
{
    const URLProtocol **ret;
    size_t registered = 0, builtins = 0, i, n = 0;

    while (builtin[builtins])
        builtins++;

    ff_mutex_lock(&url_protocols_ext_lock);
    while (url_protocols_ext[registered])
        registered++;
    /* Sized from what is there, with the empty slot that ends the list. */
    ret = av_mallocz_array(registered + builtins + 1, sizeof(*ret));
    if (ret) {
        for (i = 0; i < registered; i++)
            if (protocol_allowed(url_protocols_ext[i], whitelist, blacklist))
                ret[n++] = url_protocols_ext[i];
    }
    ff_mutex_unlock(&url_protocols_ext_lock);
    if (!ret)
        return NULL;

    for (i = 0; i < builtins; i++)
        if (protocol_allowed(builtin[i], whitelist, blacklist))
            ret[n++] = builtin[i];
    return ret;
}
