# ZRVKLiveKit additions to libavcodec, included by libavcodec/Makefile.
OBJS-$(CONFIG_HEVC_MP4TOANNEXB_BSF)     += zrvk_hevc_annexb.o
