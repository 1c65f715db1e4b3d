# ZRVKLiveKit additions to libavformat, included by libavformat/Makefile.
HEADERS += zrvk_avformat.h                                              \
           zrvk_host.h                                                  \
           url.h                                                        \

OBJS += zrvk_demux_crypt.o                                              \
        zrvk_payload_cipher.o                                           \
        zrvk_protocols.o                                                \
        zrvk_probe.o                                                    \
        zrvk_hls_discont.o                                              \
        zrvk_rtp_jitter.o                                               \

