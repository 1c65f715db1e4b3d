/* Our connection set-up of the RTMP client. These definitions take the place
 * of librtmp's own in rtmp.c (the build swaps them in, see
 * replaced_functions.txt), so they can use rtmp.c's static helpers.
 *
 * What changes against the library:
 *  - a connection can start from a preset address (no name resolution);
 *  - names resolve over IPv4 and IPv6 (getaddrinfo), one result chosen at
 *    random, with the resolution time measured; "[v6-literal]" hosts parse;
 *  - the stage reached and the first socket or resolver error are recorded;
 *  - the TCP connect is bounded by the link time-out and can be interrupted
 *    from another thread; sends have a time-out and never raise SIGPIPE;
 *  - after a failed send the close does not talk to the server any more;
 *  - a packet can be sent in one write: its chunks are gathered first;
 *  - a message whose body cannot be read is freed, and so are the conn=
 *    options at the close;
 *  - a SOCKS option is only logged, no negotiation takes place. */
#include <arpa/inet.h>
#include <errno.h>
#include <fcntl.h>
#include <netdb.h>
#include <netinet/in.h>
#include <netinet/tcp.h>
#include <poll.h>
#include <pthread.h>
#include <stdlib.h>
#include <string.h>
#include <sys/socket.h>
#include <sys/time.h>
#include <time.h>
#include <unistd.h>

/* The client state of this build: librtmp's RTMP followed by what the
 * connection set-up records and what stopping it from another thread needs.
 * Other code sees it only through the functions declared in rtmp_client.h
 * (the build compiles this text inside rtmp.c, where that header is not on
 * the include path, so the declarations there must be kept in step). */
#define ZRVK_IP_TEXT_SIZE 46   /* INET6_ADDRSTRLEN */
#define ZRVK_URL_SIZE 256

typedef struct rtmp_client_t {
  RTMP rtmp;                              /* first: an RTMP* of ours is a rtmp_client_t* */

  char ipText[ZRVK_IP_TEXT_SIZE];         /* numeric host connected to */
  char url[ZRVK_URL_SIZE];                /* URL given to RTMP_SetupURL, cut at 255 */
  struct sockaddr_storage connectAddr;    /* preset or chosen address; family 0 = none */
  int32_t stage;                          /* -1 after RTMP_Init, 3..7 while connecting, 0 published */
  int32_t firstError;                     /* first errno / getaddrinfo code; -1 = none */
  int32_t sendFailed;                     /* a send failed: close without FCUnpublish/deleteStream */
  int32_t dnsTime;                        /* ms spent in name resolution */

  /* The descriptor is only assigned and closed under sockLock, so an
   * interrupting thread never shuts down a number that was closed and handed
   * out again. */
  int32_t interrupted;                    /* atomic; a connect in progress gives up */
  pthread_mutex_t sockLock;               /* recursive */

  /* rtmp_client_send_packet: WriteN appends here instead of sending. */
  int32_t gathering;
  char *gather;
  size_t gatherLen;
  size_t gatherCap;
} rtmp_client_t;

/* rtmp.c declares SocksNegotiate; ours is never called (see below). */
static int SocksNegotiate(RTMP *r) __attribute__((unused));

/* Slice of a bounded connect between two looks at the interrupt flag. */
#define ZRVK_CONNECT_SLICE_MS 50
/* Send time-out while closing: the closing commands must not hold a stop up. */
#define ZRVK_CLOSE_SEND_TIMEOUT_S 2

static rtmp_client_t *
zrvk_client(RTMP *r)
{
  return (rtmp_client_t *)r;
}

static void
zrvk_note_error(RTMP *r, int err)
{
  rtmp_client_t *c = zrvk_client(r);
  if (c->firstError == -1)
    c->firstError = err;
}

static socklen_t
zrvk_addr_len(const struct sockaddr *sa)
{
  if (sa->sa_family == AF_INET)
    return sizeof(struct sockaddr_in);
  if (sa->sa_family == AF_INET6)
    return sizeof(struct sockaddr_in6);
  return sizeof(struct sockaddr_storage);
}

static void
zrvk_set_timeout(int fd, int option, int seconds)
{
  struct timeval tv;
  tv.tv_sec = seconds;
  tv.tv_usec = 0;
  setsockopt(fd, SOL_SOCKET, option, (char *)&tv, sizeof(tv));
}

static long long
zrvk_now_ms(void)
{
  struct timespec ts;
  clock_gettime(CLOCK_MONOTONIC, &ts);
  return (long long)ts.tv_sec * 1000 + ts.tv_nsec / 1000000;
}

rtmp_client_t *
rtmp_client_alloc(void)
{
  pthread_mutexattr_t attr;
  rtmp_client_t *c = calloc(1, sizeof(*c));
  if (!c)
    return NULL;
  pthread_mutexattr_init(&attr);
  pthread_mutexattr_settype(&attr, PTHREAD_MUTEX_RECURSIVE);
  pthread_mutex_init(&c->sockLock, &attr);
  pthread_mutexattr_destroy(&attr);
  c->rtmp.m_sb.sb_socket = -1;
  c->stage = -1;
  c->firstError = -1;
  return c;
}

void
rtmp_client_free(rtmp_client_t *c)
{
  if (!c)
    return;
  pthread_mutex_destroy(&c->sockLock);
  free(c->gather);
  free(c);
}

void
rtmp_client_interrupt(rtmp_client_t *c)
{
  __atomic_store_n(&c->interrupted, 1, __ATOMIC_SEQ_CST);
  pthread_mutex_lock(&c->sockLock);
  if (c->rtmp.m_sb.sb_socket != -1)
    shutdown(c->rtmp.m_sb.sb_socket, SHUT_RDWR);
  pthread_mutex_unlock(&c->sockLock);
}

int
rtmp_client_is_interrupted(rtmp_client_t *c)
{
  return __atomic_load_n(&c->interrupted, __ATOMIC_SEQ_CST);
}

RTMP *
rtmp_client_rtmp(rtmp_client_t *c)
{
  return &c->rtmp;
}

void
rtmp_client_set_address(rtmp_client_t *c, const struct sockaddr_storage *addr)
{
  if (addr)
    memcpy(&c->connectAddr, addr, sizeof(c->connectAddr));
  else
    memset(&c->connectAddr, 0, sizeof(c->connectAddr));
}

const struct sockaddr_storage *
rtmp_client_address(const rtmp_client_t *c)
{
  return &c->connectAddr;
}

const char *
rtmp_client_ip_text(const rtmp_client_t *c)
{
  return c->ipText;
}

const char *
rtmp_client_url(const rtmp_client_t *c)
{
  return c->url;
}

int
rtmp_client_stage(const rtmp_client_t *c)
{
  return c->stage;
}

int
rtmp_client_first_error(const rtmp_client_t *c)
{
  return c->firstError;
}

int
rtmp_client_dns_time(const rtmp_client_t *c)
{
  return c->dnsTime;
}

void
rtmp_client_set_send_failed(rtmp_client_t *c)
{
  c->sendFailed = 1;
}

int
rtmp_client_send_failed(const rtmp_client_t *c)
{
  return c->sendFailed;
}

static int WriteN(RTMP *r, const char *buffer, int n);
static int zrvk_send_all(RTMP *r, const char *buffer, int n);

int
rtmp_client_send_packet(rtmp_client_t *c, RTMPPacket *packet)
{
  RTMP *r = &c->rtmp;
  int ok;

  c->gatherLen = 0;
  c->gathering = 1;
  ok = RTMP_SendPacket(r, packet, FALSE);
  c->gathering = 0;
  if (!ok || c->gatherLen == 0)
    return ok;
  if (c->gatherLen > 0x7fffffff)
    return FALSE;
  return zrvk_send_all(r, c->gather, (int)c->gatherLen);
}

void
RTMP_Init(RTMP *r)
{
  rtmp_client_t *c = zrvk_client(r);

  pthread_mutex_lock(&c->sockLock);
  memset(r, 0, sizeof(RTMP));
  r->m_sb.sb_socket = -1;
  pthread_mutex_unlock(&c->sockLock);
  r->m_inChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  r->m_outChunkSize = RTMP_DEFAULT_CHUNKSIZE;
  r->m_nBufferMS = 30000;
  r->m_nClientBW = 2500000;
  r->m_nClientBW2 = 2;
  r->m_nServerBW = 2500000;
  r->m_fAudioCodecs = 3191.0;
  r->m_fVideoCodecs = 252.0;
  r->Link.timeout = 30;
  r->Link.swfAge = 30;

  c->ipText[0] = '\0';
  c->url[0] = '\0';
  memset(&c->connectAddr, 0, sizeof(c->connectAddr));
  c->stage = -1;
  c->firstError = -1;
  c->sendFailed = 0;
  c->dnsTime = 0;
}

/* RTMP_ParseURL reads a host up to the first ':', which splits an IPv6
 * literal. A bracketed host is therefore hidden from it behind letters of the
 * same length and put back afterwards; the host then points inside the
 * brackets. Returns the parser's result. */
static int
zrvk_parse_url(char *url, RTMP *r, unsigned int *port)
{
  char *scheme = strstr(url, "://");
  char *open = scheme ? scheme + 3 : NULL;
  char *close = NULL;
  char *saved = NULL;
  int ret;
  size_t n;

  if (open && *open == '[')
    close = strchr(open, ']');
  if (!close)
    return RTMP_ParseURL(url, &r->Link.protocol, &r->Link.hostname, port,
                         &r->Link.playpath0, &r->Link.app);

  n = (size_t)(close - open) + 1;
  saved = malloc(n);
  if (!saved)
    return FALSE;
  memcpy(saved, open, n);
  memset(open, 'h', n);
  ret = RTMP_ParseURL(url, &r->Link.protocol, &r->Link.hostname, port,
                      &r->Link.playpath0, &r->Link.app);
  memcpy(open, saved, n);
  free(saved);
  if (ret)
    {
      r->Link.hostname.av_val = open + 1;
      r->Link.hostname.av_len = (int)n - 2;
    }
  return ret;
}

int RTMP_SetupURL(RTMP *r, char *url)
{
  rtmp_client_t *c = zrvk_client(r);
  AVal opt, arg;
  char *p1, *p2, *ptr;
  int ret, len;
  unsigned int port = 0;

  snprintf(c->url, sizeof(c->url), "%s", url);
  c->stage = 3;

  ptr = strchr(url, ' ');
  if (ptr)
    *ptr = '\0';

  len = strlen(url);
  ret = zrvk_parse_url(url, r, &port);
  if (!ret)
    return ret;
  r->Link.port = port;
  r->Link.playpath = r->Link.playpath0;

  while (ptr) {
    *ptr++ = '\0';
    p1 = ptr;
    p2 = strchr(p1, '=');
    if (!p2)
      break;
    opt.av_val = p1;
    opt.av_len = p2 - p1;
    *p2++ = '\0';
    arg.av_val = p2;
    ptr = strchr(p2, ' ');
    if (ptr) {
      *ptr = '\0';
      arg.av_len = ptr - p2;
      /* skip repeated spaces */
      while(ptr[1] == ' ')
        *ptr++ = '\0';
    } else {
      arg.av_len = strlen(p2);
    }

    /* unescape */
    port = arg.av_len;
    for (p1=p2; port >0;) {
      if (*p1 == '\\') {
        unsigned int ch;
        if (port < 3)
          return FALSE;
        sscanf(p1+1, "%02x", &ch);
        *p2++ = ch;
        port -= 3;
        p1 += 3;
      } else {
        *p2++ = *p1++;
        port--;
      }
    }
    arg.av_len = p2 - arg.av_val;

    ret = RTMP_SetOpt(r, &opt, &arg);
    if (!ret)
      return ret;
  }

  if (!r->Link.tcUrl.av_len)
    {
      r->Link.tcUrl.av_val = url;
      if (r->Link.app.av_len)
        {
          if (r->Link.app.av_val < url + len)
            {
              /* if app is part of original url, just use it */
              r->Link.tcUrl.av_len = r->Link.app.av_len + (r->Link.app.av_val - url);
            }
          else
            {
              len = r->Link.hostname.av_len + r->Link.app.av_len +
                  sizeof("rtmpte://[]:65535/");
              r->Link.tcUrl.av_val = malloc(len);
              r->Link.tcUrl.av_len = snprintf(r->Link.tcUrl.av_val, len,
                "%s://%.*s:%d/%.*s",
                RTMPProtocolStringsLower[r->Link.protocol],
                r->Link.hostname.av_len, r->Link.hostname.av_val,
                r->Link.port,
                r->Link.app.av_len, r->Link.app.av_val);
              r->Link.lFlags |= RTMP_LF_FTCU;
            }
        }
      else
        {
          r->Link.tcUrl.av_len = strlen(url);
        }
    }

  SocksSetup(r, &r->Link.sockshost);

  if (r->Link.port == 0)
    {
      if (r->Link.protocol & RTMP_FEATURE_SSL)
        r->Link.port = 443;
      else if (r->Link.protocol & RTMP_FEATURE_HTTP)
        r->Link.port = 80;
      else
        r->Link.port = 1935;
    }
  return TRUE;
}

static int
add_addr_info(RTMP *r, struct sockaddr_storage *out, AVal *host, int port)
{
  rtmp_client_t *c = zrvk_client(r);
  struct addrinfo hints, *res = NULL, *ai;
  struct timeval t0, t1;
  char service[16];
  char *hostname;
  int rc, n = 0, chosen = 0, i = 0, ret = FALSE;

  hostname = malloc(host->av_len + 1);
  if (!hostname)
    return FALSE;
  memcpy(hostname, host->av_val, host->av_len);
  hostname[host->av_len] = '\0';
  snprintf(service, sizeof(service), "%d", port);

  gettimeofday(&t0, NULL);
  memset(&hints, 0, sizeof(hints));
  hints.ai_flags = AI_ADDRCONFIG;
  hints.ai_family = AF_UNSPEC;
  hints.ai_socktype = SOCK_STREAM;
  hints.ai_protocol = IPPROTO_TCP;
  rc = getaddrinfo(hostname, service, &hints, &res);
  if (rc == EAI_NONAME || rc == EAI_FAMILY
#ifdef EAI_ADDRFAMILY
      || rc == EAI_ADDRFAMILY
#endif
     )
    {
      /* AI_ADDRCONFIG hides IPv6 (even ::1) on hosts whose only IPv6
       * address is the loopback; ask once more without it. */
      hints.ai_flags = 0;
      rc = getaddrinfo(hostname, service, &hints, &res);
    }

  if (rc == 0)
    {
      for (ai = res; ai; ai = ai->ai_next)
        n++;
      chosen = n > 0 ? rand() % n : 0;
      for (ai = res; ai; ai = ai->ai_next, i++)
        {
          char addr[NI_MAXHOST], serv[NI_MAXSERV];
          if (getnameinfo(ai->ai_addr, ai->ai_addrlen, addr, sizeof(addr), serv, sizeof(serv),
                          NI_NUMERICHOST | NI_NUMERICSERV) != 0)
            {
              addr[0] = '\0';
              serv[0] = '\0';
            }
          RTMP_Log(RTMP_LOGDEBUG, i == chosen ? " * family=%d, addr=%s, port=%s\n"
                                              : "   family=%d, addr=%s, port=%s\n",
                   ai->ai_family, addr, serv);
          if (i != chosen || ai->ai_addrlen > sizeof(*out))
            continue;
          memset(out, 0, sizeof(*out));
          memcpy(out, ai->ai_addr, ai->ai_addrlen);
          if (ai->ai_family == AF_INET && ((struct sockaddr_in *)out)->sin_port == 0)
            ((struct sockaddr_in *)out)->sin_port = htons(port);
          snprintf(c->ipText, sizeof(c->ipText), "%s", addr);
          ret = TRUE;
        }
      freeaddrinfo(res);
    }
  else
    {
      zrvk_note_error(r, rc);
      RTMP_Log(RTMP_LOGERROR, "Problem accessing the DNS. (addr: %s) %d (%s)", hostname, rc,
               gai_strerror(rc));
    }

  gettimeofday(&t1, NULL);
  c->dnsTime = (int32_t)((t1.tv_sec - t0.tv_sec) * 1000 + (t1.tv_usec - t0.tv_usec) / 1000);
  free(hostname);
  return ret;
}

/* Connects `fd` within `timeout_s` seconds, giving up early when the client
 * is interrupted. Returns 0 or the errno of the failure. */
static int
zrvk_connect_bounded(rtmp_client_t *c, int fd, const struct sockaddr *addr, socklen_t len, int timeout_s)
{
  long long deadline;
  int flags, err = 0;
  socklen_t errlen = sizeof(err);

  flags = fcntl(fd, F_GETFL, 0);
  if (flags < 0 || fcntl(fd, F_SETFL, flags | O_NONBLOCK) < 0)
    return errno;

  if (connect(fd, addr, len) == 0)
    goto done;
  if (errno != EINPROGRESS)
    {
      err = errno;
      goto done;
    }

  deadline = zrvk_now_ms() + (long long)(timeout_s > 0 ? timeout_s : 30) * 1000;
  for (;;)
    {
      struct pollfd pfd;
      long long left = deadline - zrvk_now_ms();
      int rc;
      if (rtmp_client_is_interrupted(c))
        {
          err = ECANCELED;
          break;
        }
      if (left <= 0)
        {
          err = ETIMEDOUT;
          break;
        }
      pfd.fd = fd;
      pfd.events = POLLOUT;
      pfd.revents = 0;
      rc = poll(&pfd, 1, (int)(left < ZRVK_CONNECT_SLICE_MS ? left : ZRVK_CONNECT_SLICE_MS));
      if (rc < 0)
        {
          if (errno == EINTR)
            continue;
          err = errno;
          break;
        }
      if (rc == 0)
        continue;
      if (getsockopt(fd, SOL_SOCKET, SO_ERROR, &err, &errlen) < 0)
        err = errno;
      break;
    }

done:
  fcntl(fd, F_SETFL, flags);
  return err;
}

int
RTMP_Connect0(RTMP *r, struct sockaddr * service)
{
  rtmp_client_t *c = zrvk_client(r);
  int on = 1;
  int fd, err;

  r->m_sb.sb_timedout = FALSE;
  r->m_pausing = 0;
  r->m_fDuration = 0.0;

  fd = socket(service->sa_family, SOCK_STREAM | SOCK_CLOEXEC, IPPROTO_TCP);
  if (fd == -1)
    {
      err = GetSockError();
      zrvk_note_error(r, err);
      RTMP_Log(RTMP_LOGERROR, "%s, failed to create socket. Error: %d", __FUNCTION__, err);
      return FALSE;
    }

  pthread_mutex_lock(&c->sockLock);
  if (rtmp_client_is_interrupted(c))
    {
      pthread_mutex_unlock(&c->sockLock);
      close(fd);
      zrvk_note_error(r, ECANCELED);
      RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)", __FUNCTION__, ECANCELED,
               strerror(ECANCELED));
      return FALSE;
    }
  r->m_sb.sb_socket = fd;
  pthread_mutex_unlock(&c->sockLock);

  {
    SET_RCVTIMEO(tv, r->Link.timeout);
    if (setsockopt(fd, SOL_SOCKET, SO_SNDTIMEO, (char *)&tv, sizeof(tv)))
      {
        RTMP_Log(RTMP_LOGERROR, "%s, Setting socket send timeout to %ds failed!",
                 __FUNCTION__, r->Link.timeout);
      }
  }

  err = zrvk_connect_bounded(c, fd, service, zrvk_addr_len(service), r->Link.timeout);
  if (err)
    {
      zrvk_note_error(r, err);
      RTMP_Log(RTMP_LOGERROR, "%s, failed to connect socket. %d (%s)",
               __FUNCTION__, err, strerror(err));
      RTMP_Close(r);
      return FALSE;
    }

  if (r->Link.socksport)
    RTMP_Log(RTMP_LOGDEBUG, "%s ... SOCKS negotiation", __FUNCTION__);

  {
    SET_RCVTIMEO(tv, r->Link.timeout);
    if (setsockopt(fd, SOL_SOCKET, SO_RCVTIMEO, (char *)&tv, sizeof(tv)))
      {
        RTMP_Log(RTMP_LOGERROR, "%s, Setting socket recv timeout to %ds failed!",
                 __FUNCTION__, r->Link.timeout);
      }
  }

  setsockopt(fd, IPPROTO_TCP, TCP_NODELAY, (char *) &on, sizeof(on));

  return TRUE;
}

int
RTMP_Connect(RTMP *r, RTMPPacket *cp)
{
  rtmp_client_t *c = zrvk_client(r);
  struct sockaddr_storage *addr = &c->connectAddr;

  c->stage = 4;
  if (!r->Link.hostname.av_len)
    return FALSE;

  if (addr->ss_family != 0)
    {
      unsigned int port = r->Link.port;
      if (addr->ss_family == AF_INET)
        {
          struct sockaddr_in *in4 = (struct sockaddr_in *)addr;
          inet_ntop(AF_INET, &in4->sin_addr, c->ipText, sizeof(c->ipText));
          port = ntohs(in4->sin_port);
        }
      else if (addr->ss_family == AF_INET6)
        {
          struct sockaddr_in6 *in6 = (struct sockaddr_in6 *)addr;
          inet_ntop(AF_INET6, &in6->sin6_addr, c->ipText, sizeof(c->ipText));
          port = ntohs(in6->sin6_port);
        }
      if (port != 0)
        r->Link.port = (unsigned short)port;
      RTMP_Log(RTMP_LOGDEBUG, "can use ipToConnect immediately this time[%s:%u]", c->ipText, port);
    }
  else
    {
      RTMP_Log(RTMP_LOGDEBUG, "need get addr info this time");
      memset(addr, 0, sizeof(*addr));
      if (r->Link.socksport)
        {
          if (!add_addr_info(r, addr, &r->Link.sockshost, r->Link.socksport))
            return FALSE;
        }
      else if (!add_addr_info(r, addr, &r->Link.hostname, r->Link.port))
        {
          return FALSE;
        }
    }

  c->stage = 5;
  if (!RTMP_Connect0(r, (struct sockaddr *)addr))
    return FALSE;

  r->m_bSendCounter = TRUE;
  c->stage = 6;

  return RTMP_Connect1(r, cp);
}

/* The SOCKS 4 exchange needs an IPv4 target and runs without time-out
 * control; this build never negotiates (RTMP_Connect0 only logs the option),
 * so the exchange is gone. */
static int
SocksNegotiate(RTMP *r)
{
  (void)r;
  RTMP_Log(RTMP_LOGERROR, "%s, SOCKS negotiation is not supported", __FUNCTION__);
  return FALSE;
}

int
RTMP_ConnectStream(RTMP *r, int seekTime)
{
  RTMPPacket packet = { 0 };

  zrvk_client(r)->stage = 7;

  /* seekTime was already set by SetupStream / SetupURL.
   * This is only needed by ReconnectStream.
   */
  if (seekTime > 0)
    r->Link.seekTime = seekTime;

  r->m_mediaChannel = 0;

  while (!r->m_bPlaying && RTMP_IsConnected(r) && RTMP_ReadPacket(r, &packet))
    {
      if (RTMPPacket_IsReady(&packet))
        {
          if (!packet.m_nBodySize)
            continue;
          if ((packet.m_packetType == RTMP_PACKET_TYPE_AUDIO) ||
              (packet.m_packetType == RTMP_PACKET_TYPE_VIDEO) ||
              (packet.m_packetType == RTMP_PACKET_TYPE_INFO))
            {
              RTMP_Log(RTMP_LOGWARNING, "Received FLV packet before play()! Ignoring.");
              RTMPPacket_Free(&packet);
              continue;
            }

          RTMP_ClientPacket(r, &packet);
          RTMPPacket_Free(&packet);
        }
    }
  /* A read that failed part-way may have left a body behind. */
  RTMPPacket_Free(&packet);

  if (r->m_bPlaying)
    zrvk_client(r)->stage = 0;
  return r->m_bPlaying;
}

void
RTMP_Close(RTMP *r)
{
  rtmp_client_t *c = zrvk_client(r);

  if (r->m_sb.sb_socket != -1)
    zrvk_set_timeout(r->m_sb.sb_socket, SO_SNDTIMEO, ZRVK_CLOSE_SEND_TIMEOUT_S);

  if (RTMP_IsConnected(r) && r->m_stream_id > 0)
    {
      int id = r->m_stream_id;
      /* The library's close would send these again: it sees no stream now. */
      r->m_stream_id = 0;
      if (!c->sendFailed)
        {
          if (r->Link.protocol & RTMP_FEATURE_WRITE)
            SendFCUnpublish(r);
          if (!c->sendFailed && RTMP_IsConnected(r))
            SendDeleteStream(r, id);
        }
    }

  pthread_mutex_lock(&c->sockLock);
  CloseInternal(r, 0);
  pthread_mutex_unlock(&c->sockLock);
  /* The library's close leaves the conn= options' AMF objects allocated. */
  AMF_Reset(&r->Link.extras);
  r->Link.edepth = 0;
}

/* The library's send loop. */
static int
zrvk_send_all(RTMP *r, const char *buffer, int n)
{
  const char *ptr = buffer;

  while (n > 0)
    {
      int nBytes;

      if (r->Link.protocol & RTMP_FEATURE_HTTP)
        nBytes = HTTP_Post(r, RTMPT_SEND, ptr, n);
      else
        /* MSG_NOSIGNAL: a peer that went away must not kill the process. */
        nBytes = send(r->m_sb.sb_socket, ptr, n, MSG_NOSIGNAL);

      if (nBytes < 0)
        {
          int sockerr = GetSockError();
          RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error %d (%d bytes)", __FUNCTION__,
              sockerr, n);

          if (sockerr == EINTR && !RTMP_ctrlC)
            continue;

          zrvk_note_error(r, sockerr);
          /* The connection is unusable: its close must not try to talk. */
          zrvk_client(r)->sendFailed = 1;
          RTMP_Close(r);
          n = 1;
          break;
        }

      if (nBytes == 0)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, RTMP send error (0 bytes)", __FUNCTION__);
          break;
        }

      n -= nBytes;
      ptr += nBytes;
    }

  return n == 0;
}

static int
WriteN(RTMP *r, const char *buffer, int n)
{
  rtmp_client_t *c = zrvk_client(r);

  if (c->gathering && !(r->Link.protocol & RTMP_FEATURE_HTTP) && n >= 0)
    {
      if (n == 0)
        return TRUE;
      if (c->gatherLen + (size_t)n > c->gatherCap)
        {
          size_t cap = c->gatherCap ? c->gatherCap : 4096;
          char *grown;
          while (cap < c->gatherLen + (size_t)n)
            cap *= 2;
          grown = realloc(c->gather, cap);
          if (!grown)
            {
              RTMP_Log(RTMP_LOGERROR, "%s, no memory for a message of %zu bytes", __FUNCTION__,
                       c->gatherLen + (size_t)n);
              return FALSE;
            }
          c->gather = grown;
          c->gatherCap = cap;
        }
      memcpy(c->gather + c->gatherLen, buffer, (size_t)n);
      c->gatherLen += (size_t)n;
      return TRUE;
    }
  return zrvk_send_all(r, buffer, n);
}
