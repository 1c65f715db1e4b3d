/* Memory that held a model key or deciphered model data is wiped before it is
 * released, with a store the compiler may not drop (explicit_bzero). */
#ifndef ZRVK_CAFFE_BUNDLE_WIPE_H
#define ZRVK_CAFFE_BUNDLE_WIPE_H

#include <cstddef>
#include <memory>
#include <string>

namespace caffe {
namespace bundle {

void Wipe(void* data, size_t size);
void Wipe(std::string& text);

/* A fixed-size byte buffer that is wiped when it goes. Move-only. */
class SecureBytes {
public:
    SecureBytes() = default;
    explicit SecureBytes(size_t size);  /* zero-filled; throws std::bad_alloc */
    ~SecureBytes();
    SecureBytes(SecureBytes&& other) noexcept;
    SecureBytes& operator=(SecureBytes&& other) noexcept;
    SecureBytes(const SecureBytes&) = delete;
    SecureBytes& operator=(const SecureBytes&) = delete;

    unsigned char* data() { return m_data.get(); }
    const unsigned char* data() const { return m_data.get(); }
    size_t size() const { return m_size; }
    bool empty() const { return m_size == 0; }
    /* Wipes and releases the bytes now. */
    void clear();

private:
    std::unique_ptr<unsigned char[]> m_data;
    size_t m_size = 0;
};

}  // namespace bundle
}  // namespace caffe

#endif
