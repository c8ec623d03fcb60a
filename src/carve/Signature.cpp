#include "carve/Signature.h"

namespace velmora::carve {

std::string SignatureRecord::extensionText() const { return {}; }
std::string SignatureRecord::categoryText() const { return {}; }
std::array<uint8_t, kRecordBytes> encodeRecord(const SignatureRecord&) { return {}; }
std::optional<SignatureRecord> decodeRecord(Bytes) { return std::nullopt; }
std::string recordProblem(const SignatureRecord&) { return {}; }
SignatureType typeFromRecord(const SignatureRecord&, int id) {
    SignatureType t;
    t.id = id;
    return t;
}
SignatureRecord recordFromType(const SignatureType&) { return {}; }
LoadedSignatures loadSignatureFile(const std::filesystem::path&) { return {}; }
LoadedSignatures loadSignatureBytes(Bytes) { return {}; }
std::vector<uint8_t> parseSignatureText(const std::string&) { return {}; }
std::optional<SignatureRecord> recordFromEditor(const EditorInput&, std::string*) { return std::nullopt; }
bool appendSignatureRecord(const std::filesystem::path&, SignatureRecord, std::string*) { return false; }
const std::vector<SignatureType>& defaultSignatures() {
    static const std::vector<SignatureType> none;
    return none;
}
std::vector<uint8_t> defaultSignatureFileBytes() { return {}; }

} // namespace velmora::carve
