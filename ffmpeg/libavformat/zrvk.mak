# ZRVKLiveKit additions to libavformat, included by libavformat/Makefile.
HEADERS += zrvk_avformat.h

OBJS += zrvk_demux_crypt.o                                              \
        zrvk_payload_cipher.o                                           \
        zrvk_hls_discont.o                                              \

