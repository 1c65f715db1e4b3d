/* Our AMF decoding fixes. These definitions take the place of librtmp's own
 * in amf.c (the build swaps them in, see replaced_functions.txt here).
 *
 * What changes against the library, all for bytes from a hostile server:
 *  - 32-bit values are assembled in unsigned arithmetic (the library shifts a
 *    promoted int into the sign bit, which is undefined);
 *  - an object or array that fails to decode releases the properties it had
 *    already collected (the library returns -1 and leaves them allocated,
 *    and its callers never reset a failed object). */

unsigned int
AMF_DecodeInt32(const char *data)
{
  const unsigned char *c = (const unsigned char *)data;
  return ((unsigned int)c[0] << 24) | ((unsigned int)c[1] << 16) |
         ((unsigned int)c[2] << 8) | (unsigned int)c[3];
}

int
AMF_Decode(AMFObject *obj, const char *pBuffer, int nSize, int bDecodeName)
{
  int nOriginalSize = nSize;
  int bError = FALSE;

  obj->o_num = 0;
  obj->o_props = NULL;
  while (nSize > 0)
    {
      AMFObjectProperty prop;
      int nRes;

      if (nSize >= 3 && AMF_DecodeInt24(pBuffer) == AMF_OBJECT_END)
        {
          nSize -= 3;
          break;
        }

      nRes = AMFProp_Decode(&prop, pBuffer, nSize, bDecodeName);
      if (nRes == -1)
        {
          bError = TRUE;
          break;
        }
      nSize -= nRes;
      if (nSize < 0)
        {
          AMFProp_Reset(&prop);
          bError = TRUE;
          break;
        }
      pBuffer += nRes;
      AMF_AddProp(obj, &prop);
    }

  if (bError)
    {
      AMF_Reset(obj);
      return -1;
    }

  return nOriginalSize - nSize;
}

int
AMF_DecodeArray(AMFObject *obj, const char *pBuffer, int nSize,
                int nArrayLen, int bDecodeName)
{
  int nOriginalSize = nSize;
  int bError = FALSE;

  obj->o_num = 0;
  obj->o_props = NULL;
  while (nArrayLen > 0)
    {
      AMFObjectProperty prop;
      int nRes;
      nArrayLen--;

      if (nSize <= 0)
        {
          bError = TRUE;
          break;
        }
      nRes = AMFProp_Decode(&prop, pBuffer, nSize, bDecodeName);
      if (nRes == -1)
        {
          bError = TRUE;
          break;
        }
      nSize -= nRes;
      pBuffer += nRes;
      AMF_AddProp(obj, &prop);
    }
  if (bError)
    {
      AMF_Reset(obj);
      return -1;
    }

  return nOriginalSize - nSize;
}
