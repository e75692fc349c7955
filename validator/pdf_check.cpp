// qpdf's headers instantiate containers of a type they declare only later,
// which C++20's constexpr destructors reject under clang: this file is built
// as C++17 (see CMakeLists.txt), apart from the rest of the validator.
#include "validator/pdf_check.h"

#include <qpdf/Pl_Discard.hh>
#include <qpdf/QPDF.hh>
#include <qpdf/QPDFWriter.hh>

#include <exception>

namespace snapsalvage {

bool ChecksAsPdf(const char* data, size_t size) {
  try {
    QPDF pdf;
    pdf.setSuppressWarnings(true);
    pdf.processMemoryFile("rescued", data, size);
    // Every stream through the filters qpdf decodes in general (flate, LZW,
    // the ASCII ones); a picture's own coding is left to the pictures'
    // carvers.
    for (QPDFObjectHandle object : pdf.getAllObjects()) {
      if (!object.isStream()) continue;
      Pl_Discard sink;
      bool attempted = false;
      if (!object.pipeStreamData(&sink, &attempted, 0, qpdf_dl_generalized, true)) return false;
    }
    QPDFWriter writer(pdf);
    Pl_Discard discard;
    writer.setOutputPipeline(&discard);
    writer.write();
    return !pdf.anyWarnings();
  } catch (const std::exception&) {
    return false;
  }
}

}  // namespace snapsalvage
