/* RTMP client state of this build: librtmp's RTMP followed by what our
 * connection set-up records (where the attempt got to, the first socket or
 * resolver error, the address connected to, the resolution time) and what it
 * needs to be stopped safely from another thread. The layout is private to
 * rtmp_connect.c; these functions are the way in. Keep them in step with the
 * definitions there (that file is compiled inside librtmp's rtmp.c, where
 * this header is not visible).
 *
 * Every RTMP that goes through the changed client functions (RTMP_Init,
 * RTMP_SetupURL, RTMP_Connect, RTMP_Connect0, RTMP_ConnectStream, RTMP_Close,
 * WriteN) must come from rtmp_client_alloc(): they reach the added members
 * by converting the RTMP* back. librtmp's own RTMP_Alloc must not be used. */
#ifndef ZRVK_RTMP_CLIENT_H
#define ZRVK_RTMP_CLIENT_H

#include <sys/socket.h>

#include <librtmp/rtmp.h>

#ifdef __cplusplus
extern "C" {
#endif

typedef struct rtmp_client_t rtmp_client_t;

/* Zeroed state with the socket marked closed; RTMP_Init still has to run. */
rtmp_client_t* rtmp_client_alloc(void);
/* Frees a state whose connection is closed (RTMP_Close). */
void rtmp_client_free(rtmp_client_t* client);
/* From any thread: makes a connect in progress give up and a blocked send or
 * receive return (the socket is shut down, not closed; its owner closes it). */
void rtmp_client_interrupt(rtmp_client_t* client);
int rtmp_client_is_interrupted(rtmp_client_t* client);

/* The library's part of the state. */
RTMP* rtmp_client_rtmp(rtmp_client_t* client);

/* Address to connect to without name resolution (null or family 0: resolve
 * the URL's host). Set after RTMP_Init, before RTMP_Connect. */
void rtmp_client_set_address(rtmp_client_t* client, const struct sockaddr_storage* addr);

/* What the last connection attempt recorded. */
const struct sockaddr_storage* rtmp_client_address(const rtmp_client_t* client); /* connected to */
const char* rtmp_client_ip_text(const rtmp_client_t* client);  /* its numeric host, "" when none */
const char* rtmp_client_url(const rtmp_client_t* client);      /* URL copy (at most 255 characters) */
int rtmp_client_stage(const rtmp_client_t* client);            /* -1, 3..7, 0 = published */
int rtmp_client_first_error(const rtmp_client_t* client);      /* errno or getaddrinfo code; -1 = none */
int rtmp_client_dns_time(const rtmp_client_t* client);         /* ms */

/* A send failed: the close sends no FCUnpublish/deleteStream. */
void rtmp_client_set_send_failed(rtmp_client_t* client);
int rtmp_client_send_failed(const rtmp_client_t* client);

/* Send thread: RTMP_SendPacket with the message's chunks gathered and
 * written at once. TRUE when all of it was written. */
int rtmp_client_send_packet(rtmp_client_t* client, RTMPPacket* packet);

/* Send thread: takes what the socket holds without waiting. 1: one chunk was
 * read into `packet` (by RTMP_ReadPacket; check RTMPPacket_IsReady), 0:
 * nothing complete has arrived yet, -1: the connection failed, the server
 * closed it or sent a header that cannot be read. */
int rtmp_client_read_available(rtmp_client_t* client, RTMPPacket* packet);

#ifdef __cplusplus
}
#endif

#endif
