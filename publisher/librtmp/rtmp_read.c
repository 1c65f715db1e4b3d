/* Our reading side of the RTMP client: librtmp's packet reader with the
 * faults that a hostile server can reach taken out, and a reader for the
 * send thread that never waits. These definitions take the place of
 * librtmp's own in rtmp.c (see replaced_functions.txt); the rest of this
 * file is added in front of them.
 *
 * What changes against the library:
 *  - 32-bit little-endian values are assembled in unsigned arithmetic;
 *  - a Set Chunk Size below 1 (or above 2^31 - 1) is ignored: the reader
 *    would read nothing, or a negative length, into the message body;
 *  - a new message header (with a length) on a chunk stream whose previous
 *    message is unfinished ends the read: the library would reuse the old,
 *    smaller body buffer for the new length;
 *  - a message announced longer than 4 MiB ends the read: a publishing
 *    client receives only commands and control messages, and a server
 *    that announces 16 MB and never sends them would hold the connection
 *    set-up until the receive time-out;
 *  - a failed read never leaves a body with the caller: one allocated for
 *    this read is freed, one that belongs to the stream's unfinished message
 *    stays with the stream (the library handed both out, so callers either
 *    leaked the first or freed the second twice). */

/* Bytes of the chunk at the head of `p` (`n` bytes buffered): > 0 when its
 * header is complete, 0 while more bytes are needed to tell, -1 when the
 * header is one the reader refuses. Follows RTMP_ReadPacket step by step. */
#define ZRVK_MAX_IN_MESSAGE (4u * 1024 * 1024)

static long
zrvk_next_chunk_size(const RTMP *r, const unsigned char *p, size_t n)
{
  static const size_t headerBytes[4] = { 11, 7, 3, 0 };
  size_t basic = 1, message, pos;
  unsigned int type, channel, stamp, bodySize, bytesRead, left, chunk;
  const RTMPPacket *prev = NULL;

  if (n < 1)
    return 0;
  type = p[0] >> 6;
  channel = p[0] & 0x3f;
  if (channel == 0)
    {
      if (n < 2)
        return 0;
      channel = (unsigned int)p[1] + 64;
      basic = 2;
    }
  else if (channel == 1)
    {
      if (n < 3)
        return 0;
      channel = ((unsigned int)p[2] << 8) + p[1] + 64;
      basic = 3;
    }
  message = headerBytes[type];
  if (n < basic + message)
    return 0;
  if ((int)channel < r->m_channelsAllocatedIn && r->m_vecChannelsIn)
    prev = r->m_vecChannelsIn[channel];

  pos = basic;
  if (message >= 3)
    stamp = ((unsigned int)p[pos] << 16) | ((unsigned int)p[pos + 1] << 8) | p[pos + 2];
  else
    stamp = prev ? prev->m_nTimeStamp : 0;
  if (message >= 6)
    {
      if (prev && prev->m_body && prev->m_nBytesRead > 0)
        return -1;
      bodySize = ((unsigned int)p[pos + 3] << 16) | ((unsigned int)p[pos + 4] << 8) | p[pos + 5];
      bytesRead = 0;
      if (bodySize > ZRVK_MAX_IN_MESSAGE)
        return -1;
    }
  else
    {
      bodySize = prev ? prev->m_nBodySize : 0;
      bytesRead = prev ? prev->m_nBytesRead : 0;
    }
  left = bodySize > bytesRead ? bodySize - bytesRead : 0;
  chunk = r->m_inChunkSize > 0 && left > (unsigned int)r->m_inChunkSize ? (unsigned int)r->m_inChunkSize : left;
  return (long)(basic + message + (stamp == 0xffffff ? 4 : 0) + chunk);
}

int
rtmp_client_read_available(rtmp_client_t *c, RTMPPacket *packet)
{
  RTMP *r = &c->rtmp;
  RTMPSockBuf *sb = &r->m_sb;
  const size_t capacity = sizeof(sb->sb_buf) - 1;
  long need;
  int received = 0;

  if (sb->sb_size == 0)
    sb->sb_start = sb->sb_buf;
  for (;;)
    {
      need = zrvk_next_chunk_size(r, (const unsigned char *)sb->sb_start, (size_t)sb->sb_size);
      if (need < 0)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, the server sent a message header that cannot be read (inside an "
                   "unfinished message, or too long)", __FUNCTION__);
          return -1;
        }
      if (need > 0 && (size_t)need > capacity)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, a chunk of %ld bytes exceeds the read buffer", __FUNCTION__, need);
          return -1;
        }
      if (need > 0 && sb->sb_size >= need)
        break;
      if (received)
        return 0;
      /* Room for the rest of the chunk behind what is buffered. */
      if (sb->sb_start != sb->sb_buf)
        {
          memmove(sb->sb_buf, sb->sb_start, (size_t)sb->sb_size);
          sb->sb_start = sb->sb_buf;
        }
      {
        ssize_t got = recv(sb->sb_socket, sb->sb_start + sb->sb_size, capacity - (size_t)sb->sb_size,
                           MSG_DONTWAIT);
        if (got == 0)
          {
            RTMP_Log(RTMP_LOGDEBUG, "%s, the server closed the connection", __FUNCTION__);
            return -1;
          }
        if (got < 0)
          {
            int err = errno;
            if (err == EAGAIN || err == EWOULDBLOCK || err == EINTR)
              return 0;
            if (c->firstError == -1)
              c->firstError = err;
            RTMP_Log(RTMP_LOGERROR, "%s, recv error %d (%s)", __FUNCTION__, err, strerror(err));
            return -1;
          }
        sb->sb_size += (int)got;
        received = 1;
      }
    }
  /* The whole chunk is buffered: the library's reader takes it from there
   * without touching the socket. */
  return RTMP_ReadPacket(r, packet) ? 1 : -1;
}

static int
DecodeInt32LE(const char *data)
{
  const unsigned char *c = (const unsigned char *)data;
  unsigned int val;

  val = ((unsigned int)c[3] << 24) | ((unsigned int)c[2] << 16) | ((unsigned int)c[1] << 8) | c[0];
  return (int)val;
}

static void
HandleChangeChunkSize(RTMP *r, const RTMPPacket *packet)
{
  if (packet->m_nBodySize >= 4)
    {
      unsigned int size = AMF_DecodeInt32(packet->m_body);
      if (size < 1 || size > 0x7fffffffu)
        {
          RTMP_Log(RTMP_LOGWARNING, "%s, chunk size %u refused", __FUNCTION__, size);
          return;
        }
      r->m_inChunkSize = (int)size;
      RTMP_Log(RTMP_LOGDEBUG, "%s, received: chunk size change to %d", __FUNCTION__,
          r->m_inChunkSize);
    }
}

/* A read that fails: a body this read allocated is freed; one that belongs
 * to the stream's unfinished message stays there. */
static int
zrvk_read_failed(RTMPPacket *packet, int didAlloc)
{
  if (didAlloc)
    RTMPPacket_Free(packet);
  else
    packet->m_body = NULL;
  return FALSE;
}

int
RTMP_ReadPacket(RTMP *r, RTMPPacket *packet)
{
  uint8_t hbuf[RTMP_MAX_HEADER_SIZE] = { 0 };
  char *header = (char *)hbuf;
  int nSize, hSize, nToRead, nChunk;
  int didAlloc = FALSE;
  int extendedTimestamp;

  RTMP_Log(RTMP_LOGDEBUG2, "%s: fd=%d", __FUNCTION__, r->m_sb.sb_socket);

  if (ReadN(r, (char *)hbuf, 1) == 0)
    {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header", __FUNCTION__);
      return FALSE;
    }

  packet->m_headerType = (hbuf[0] & 0xc0) >> 6;
  packet->m_nChannel = (hbuf[0] & 0x3f);
  header++;
  if (packet->m_nChannel == 0)
    {
      if (ReadN(r, (char *)&hbuf[1], 1) != 1)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 2nd byte",
              __FUNCTION__);
          return FALSE;
        }
      packet->m_nChannel = hbuf[1];
      packet->m_nChannel += 64;
      header++;
    }
  else if (packet->m_nChannel == 1)
    {
      int tmp;
      if (ReadN(r, (char *)&hbuf[1], 2) != 2)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header 3nd byte",
              __FUNCTION__);
          return FALSE;
        }
      tmp = (hbuf[2] << 8) + hbuf[1];
      packet->m_nChannel = tmp + 64;
      RTMP_Log(RTMP_LOGDEBUG, "%s, m_nChannel: %0x", __FUNCTION__, packet->m_nChannel);
      header += 2;
    }

  nSize = packetSize[packet->m_headerType];

  if (packet->m_nChannel >= r->m_channelsAllocatedIn)
    {
      int n = packet->m_nChannel + 10;
      int *timestamp = realloc(r->m_channelTimestamp, sizeof(int) * n);
      RTMPPacket **packets = realloc(r->m_vecChannelsIn, sizeof(RTMPPacket*) * n);
      if (!timestamp)
        free(r->m_channelTimestamp);
      if (!packets)
        free(r->m_vecChannelsIn);
      r->m_channelTimestamp = timestamp;
      r->m_vecChannelsIn = packets;
      if (!timestamp || !packets) {
        r->m_channelsAllocatedIn = 0;
        return FALSE;
      }
      memset(r->m_channelTimestamp + r->m_channelsAllocatedIn, 0, sizeof(int) * (n - r->m_channelsAllocatedIn));
      memset(r->m_vecChannelsIn + r->m_channelsAllocatedIn, 0, sizeof(RTMPPacket*) * (n - r->m_channelsAllocatedIn));
      r->m_channelsAllocatedIn = n;
    }

  if (nSize == RTMP_LARGE_HEADER_SIZE)  /* if we get a full header the timestamp is absolute */
    packet->m_hasAbsTimestamp = TRUE;

  else if (nSize < RTMP_LARGE_HEADER_SIZE)
    {                           /* using values from the last message of this channel */
      if (r->m_vecChannelsIn[packet->m_nChannel])
        memcpy(packet, r->m_vecChannelsIn[packet->m_nChannel],
               sizeof(RTMPPacket));
    }

  nSize--;

  if (nSize > 0 && ReadN(r, header, nSize) != nSize)
    {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet header. type: %x",
          __FUNCTION__, (unsigned int)hbuf[0]);
      return zrvk_read_failed(packet, FALSE);
    }

  hSize = nSize + (header - (char *)hbuf);

  if (nSize >= 6)
    {
      const RTMPPacket *prev = r->m_vecChannelsIn[packet->m_nChannel];
      if (prev && prev->m_body && prev->m_nBytesRead > 0)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, new message on channel %d before its last one was complete",
              __FUNCTION__, packet->m_nChannel);
          return zrvk_read_failed(packet, FALSE);
        }
    }

  if (nSize >= 3)
    {
      packet->m_nTimeStamp = AMF_DecodeInt24(header);

      if (nSize >= 6)
        {
          packet->m_nBodySize = AMF_DecodeInt24(header + 3);
          packet->m_nBytesRead = 0;
          if (packet->m_nBodySize > ZRVK_MAX_IN_MESSAGE)
            {
              RTMP_Log(RTMP_LOGERROR, "%s, message of %u bytes refused", __FUNCTION__,
                  packet->m_nBodySize);
              return zrvk_read_failed(packet, FALSE);
            }

          if (nSize > 6)
            {
              packet->m_packetType = header[6];

              if (nSize == 11)
                packet->m_nInfoField2 = DecodeInt32LE(header + 7);
            }
        }
    }

  extendedTimestamp = packet->m_nTimeStamp == 0xffffff;
  if (extendedTimestamp)
    {
      if (ReadN(r, header + nSize, 4) != 4)
        {
          RTMP_Log(RTMP_LOGERROR, "%s, failed to read extended timestamp",
              __FUNCTION__);
          return zrvk_read_failed(packet, FALSE);
        }
      packet->m_nTimeStamp = AMF_DecodeInt32(header + nSize);
      hSize += 4;
    }

  RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)hbuf, hSize);

  if (packet->m_nBodySize > 0 && packet->m_body == NULL)
    {
      if (!RTMPPacket_Alloc(packet, packet->m_nBodySize))
        {
          RTMP_Log(RTMP_LOGDEBUG, "%s, failed to allocate packet", __FUNCTION__);
          return FALSE;
        }
      didAlloc = TRUE;
      packet->m_headerType = (hbuf[0] & 0xc0) >> 6;
    }

  nToRead = packet->m_nBodySize - packet->m_nBytesRead;
  nChunk = r->m_inChunkSize;
  if (nToRead < nChunk)
    nChunk = nToRead;

  /* Does the caller want the raw chunk? */
  if (packet->m_chunk)
    {
      packet->m_chunk->c_headerSize = hSize;
      memcpy(packet->m_chunk->c_header, hbuf, hSize);
      packet->m_chunk->c_chunk = packet->m_body + packet->m_nBytesRead;
      packet->m_chunk->c_chunkSize = nChunk;
    }

  if (ReadN(r, packet->m_body + packet->m_nBytesRead, nChunk) != nChunk)
    {
      RTMP_Log(RTMP_LOGERROR, "%s, failed to read RTMP packet body. len: %u",
          __FUNCTION__, packet->m_nBodySize);
      return zrvk_read_failed(packet, didAlloc);
    }

  RTMP_LogHexString(RTMP_LOGDEBUG2, (uint8_t *)packet->m_body + packet->m_nBytesRead, nChunk);

  packet->m_nBytesRead += nChunk;

  /* keep the packet as ref for other packets on this channel */
  if (!r->m_vecChannelsIn[packet->m_nChannel])
    r->m_vecChannelsIn[packet->m_nChannel] = malloc(sizeof(RTMPPacket));
  if (!r->m_vecChannelsIn[packet->m_nChannel])
    return zrvk_read_failed(packet, didAlloc);
  memcpy(r->m_vecChannelsIn[packet->m_nChannel], packet, sizeof(RTMPPacket));
  if (extendedTimestamp)
    {
      r->m_vecChannelsIn[packet->m_nChannel]->m_nTimeStamp = 0xffffff;
    }

  if (RTMPPacket_IsReady(packet))
    {
      /* make packet's timestamp absolute */
      if (!packet->m_hasAbsTimestamp)
        packet->m_nTimeStamp += r->m_channelTimestamp[packet->m_nChannel];  /* timestamps seem to be always relative!! */

      r->m_channelTimestamp[packet->m_nChannel] = packet->m_nTimeStamp;

      /* reset the data from the stored packet. we keep the header since we may use it later if a new packet for this channel */
      /* arrives and requests to re-use some info (small packet header) */
      r->m_vecChannelsIn[packet->m_nChannel]->m_body = NULL;
      r->m_vecChannelsIn[packet->m_nChannel]->m_nBytesRead = 0;
      r->m_vecChannelsIn[packet->m_nChannel]->m_hasAbsTimestamp = FALSE;  /* can only be false if we reuse header */
    }
  else
    {
      packet->m_body = NULL;    /* so it won't be erased on free */
    }

  return TRUE;
}
