// zrvk-media probe: see probe.cpp.
#ifndef ZRVK_MEDIA_PROBE_H
#define ZRVK_MEDIA_PROBE_H

int probe_main(int argc, char** argv);

#endif
