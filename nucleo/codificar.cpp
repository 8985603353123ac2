#include "nucleo/codificar.h"

#include <turbojpeg.h>
#include <wels/codec_api.h>

#include <chrono>
#include <algorithm>
#include <cstring>
#include <limits>

#include <fmt/format.h>

#include "nucleo/codificar/h264.h"
#include "nucleo/codificar/imagen.h"
#include "nucleo/registro.h"

namespace nucleo::codificar {
namespace {

using Salida = Resultado<std::optional<CuadroCodificado>>;

// What both encoders share: the previous image, to skip one that did not change.
class Base : public Codificador {
 protected:
  Base(std::uint32_t ancho_maximo, bool par) : ancho_maximo_(ancho_maximo), par_(par) {}
  bool sin_cambios(const captura::Imagen& im) const {
    const auto a = anterior(), b = im.bytes();
    return a.size() == b.size() && std::equal(a.begin(), a.end(), b.begin());
  }
  std::span<const std::uint8_t> anterior() const {
    return anterior_prestada_ ? anterior_prestada_->bytes : std::span<const std::uint8_t>(anterior_);
  }
  // The encoded image becomes the previous one; lent bytes stay lent, without a copy.
  void guardar_anterior(captura::Imagen&& im) {
    anterior_prestada_ = std::move(im.prestamo);
    anterior_ = anterior_prestada_ ? std::vector<std::uint8_t>() : std::move(im.pixeles);
  }

  std::vector<std::uint8_t> anterior_;
  std::shared_ptr<const captura::Prestamo> anterior_prestada_;
  std::uint32_t ancho_maximo_;
  bool par_;
  Escalador escalador_;
};

class CodificadorJpeg final : public Base {
 public:
  CodificadorJpeg(std::uint32_t ancho_maximo, std::uint8_t calidad)
      : Base(ancho_maximo, false), calidad_(calidad) {}
  ~CodificadorJpeg() override {
    if (tj_) tjDestroy(tj_);
    if (buf_) tjFree(buf_);
  }

  Salida codificar(captura::Imagen im) override {
    if (sin_cambios(im)) return std::nullopt;
    auto esc = escalador_.escalar(ancho_maximo_, par_, im);
    if (!esc) return std::unexpected(std::move(esc.error()));
    if (esc->ancho > 0xFFFF || esc->alto > 0xFFFF)
      return std::unexpected(ErrorNucleo::codificacion(
          fmt::format("JPEG no admite {}x{}", esc->ancho, esc->alto)));
    if (!tj_ && !(tj_ = tjInitCompress()))
      return std::unexpected(ErrorNucleo::codificacion(tjGetErrorStr2(nullptr)));
    // One buffer of the worst-case size, kept across frames, so the library never grows it.
    const int sub = calidad_ < 90 ? TJSAMP_420 : TJSAMP_444;
    const unsigned long capacidad = tjBufSize(static_cast<int>(esc->ancho),
                                              static_cast<int>(esc->alto), sub);
    if (capacidad == static_cast<unsigned long>(-1))
      return std::unexpected(ErrorNucleo::codificacion(tjGetErrorStr2(nullptr)));
    if (capacidad > capacidad_) {
      if (buf_) tjFree(buf_);
      buf_ = tjAlloc(static_cast<int>(capacidad));
      capacidad_ = buf_ ? capacidad : 0;
      if (!buf_) return std::unexpected(ErrorNucleo::codificacion("sin memoria para el JPEG"));
    }
    unsigned long largo = capacidad_;
    const int rc = tjCompress2(tj_, esc->pixeles.data(), static_cast<int>(esc->ancho), 0,
                               static_cast<int>(esc->alto), im.bgra ? TJPF_BGRX : TJPF_RGBX,
                               &buf_, &largo, sub, calidad_, TJFLAG_NOREALLOC);
    if (rc != 0) return std::unexpected(ErrorNucleo::codificacion(tjGetErrorStr2(tj_)));
    CuadroJpeg c{std::vector<std::uint8_t>(buf_, buf_ + largo)};
    guardar_anterior(std::move(im));
    return CuadroCodificado(std::move(c));
  }

  void forzar_cuadro_clave() override {}

 private:
  std::uint8_t calidad_;
  tjhandle tj_ = nullptr;
  unsigned char* buf_ = nullptr;
  unsigned long capacidad_ = 0;
};

ErrorNucleo error_openh264(const char* llamada, long codigo) {
  return ErrorNucleo::codificacion(fmt::format("OpenH264 {} falló (código {})", llamada, codigo));
}

class CodificadorH264 final : public Base {
 public:
  CodificadorH264(ISVCEncoder* enc, std::uint32_t ancho_maximo, std::uint32_t tasa)
      : Base(ancho_maximo, true),
        enc_(enc),
        tasa_(tasa),
        creado_(std::chrono::steady_clock::now()) {}
  ~CodificadorH264() override {
    enc_->Uninitialize();
    WelsDestroySVCEncoder(enc_);
  }

  Salida codificar(captura::Imagen im) override {
    if (sin_cambios(im)) return std::nullopt;
    // Scaled and converted into yuv_, which keeps its size until the image's changes.
    auto tam = escalador_.escalar_i420(ancho_maximo_, im, yuv_);
    if (!tam) return std::unexpected(std::move(tam.error()));
    const auto [w, h] = *tam;

    if (clave_pedida_) {
      enc_->ForceIntraFrame(true);
      clave_pedida_ = false;
    }
    const auto sello = std::chrono::duration_cast<std::chrono::milliseconds>(
                           std::chrono::steady_clock::now() - creado_)
                           .count();
    if (!iniciado_ || w != ancho_ || h != alto_) {
      if (auto r = configurar(w, h); !r) return std::unexpected(std::move(r.error()));
    }

    SSourcePicture pic;
    std::memset(&pic, 0, sizeof pic);
    pic.iColorFormat = videoFormatI420;
    pic.iPicWidth = static_cast<int>(w);
    pic.iPicHeight = static_cast<int>(h);
    pic.iStride[0] = static_cast<int>(w);
    pic.iStride[1] = pic.iStride[2] = static_cast<int>(w / 2);
    pic.pData[0] = yuv_.data();
    pic.pData[1] = yuv_.data() + std::size_t{w} * h;
    pic.pData[2] = pic.pData[1] + std::size_t{w / 2} * (h / 2);
    pic.uiTimeStamp = sello;
    SFrameBSInfo info;
    std::memset(&info, 0, sizeof info);
    if (int rc = enc_->EncodeFrame(&pic, &info); rc != cmResultSuccess)
      return std::unexpected(error_openh264("EncodeFrame", rc));

    std::vector<std::uint8_t> datos;
    const int capas = std::min(info.iLayerNum, MAX_LAYER_NUM_OF_FRAME);
    for (int i = 0; i < capas; ++i) {
      const SLayerBSInfo& capa = info.sLayerInfo[i];
      const unsigned char* p = capa.pBsBuf;
      for (int n = 0; n < capa.iNalCount; ++n) {
        datos.insert(datos.end(), p, p + capa.pNalLengthInByte[n]);
        p += capa.pNalLengthInByte[n];
      }
    }
    guardar_anterior(std::move(im));
    if (datos.empty()) return std::nullopt;
    const bool clave =
        info.eFrameType == videoFrameTypeIDR || info.eFrameType == videoFrameTypeI;
    return CuadroCodificado(CuadroVideo{clave, std::move(datos)});
  }

  void forzar_cuadro_clave() override { clave_pedida_ = true; }

 private:
  Resultado<void> configurar(std::uint32_t w, std::uint32_t h) {
    if (std::max(w, h) > 3840 || std::min(w, h) > 2160)
      return std::unexpected(ErrorNucleo::codificacion(
          "Encoder max resolution 3840x2160 horizontal or 2160x3840 vertical"));
    SEncParamExt p;
    std::memset(&p, 0, sizeof p);
    if (int rc = enc_->GetDefaultParams(&p); rc != cmResultSuccess)
      return std::unexpected(error_openh264("GetDefaultParams", rc));
    if (tasa_ > static_cast<std::uint32_t>(std::numeric_limits<int>::max()))
      return std::unexpected(ErrorNucleo::codificacion(
          fmt::format("la tasa de {} bits/s no cabe en OpenH264", tasa_)));
    const int tasa = static_cast<int>(tasa_);
    ajustar_parametros(p, static_cast<int>(w), static_cast<int>(h), tasa);
    if (!iniciado_) {
      if (int rc = enc_->InitializeExt(&p); rc != cmResultSuccess)
        return std::unexpected(error_openh264("InitializeExt", rc));
      int nivel = WELS_LOG_QUIET;
      if (int rc = enc_->SetOption(ENCODER_OPTION_TRACE_LEVEL, &nivel); rc != cmResultSuccess)
        return std::unexpected(error_openh264("SetOption(TRACE_LEVEL)", rc));
      int formato = videoFormatI420;
      if (int rc = enc_->SetOption(ENCODER_OPTION_DATAFORMAT, &formato); rc != cmResultSuccess)
        return std::unexpected(error_openh264("SetOption(DATAFORMAT)", rc));
    } else {
      if (int rc = enc_->SetOption(ENCODER_OPTION_SVC_ENCODE_PARAM_EXT, &p);
          rc != cmResultSuccess)
        return std::unexpected(error_openh264("SetOption(SVC_ENCODE_PARAM_EXT)", rc));
      if (int rc = enc_->ForceIntraFrame(true); rc != cmResultSuccess)
        return std::unexpected(error_openh264("ForceIntraFrame", rc));
    }
    iniciado_ = true;
    ancho_ = w;
    alto_ = h;
    return {};
  }

  ISVCEncoder* enc_;
  std::uint32_t tasa_;
  std::vector<std::uint8_t> yuv_;
  bool iniciado_ = false;
  std::uint32_t ancho_ = 0, alto_ = 0;
  std::chrono::steady_clock::time_point creado_;
  bool clave_pedida_ = false;
};

}  // namespace

void ajustar_parametros(SEncParamExt& p, int ancho, int alto, int tasa) {
  p.iUsageType = SCREEN_CONTENT_REAL_TIME;
  p.iPicWidth = ancho;
  p.iPicHeight = alto;
  p.iTargetBitrate = tasa;
  p.iRCMode = RC_QUALITY_MODE;
  p.fMaxFrameRate = 30.0f;
  p.iTemporalLayerNum = 1;
  p.iSpatialLayerNum = 1;
  SSpatialLayerConfig& c = p.sSpatialLayers[0];
  c.iVideoWidth = ancho;
  c.iVideoHeight = alto;
  c.fFrameRate = 30.0f;
  c.iSpatialBitrate = tasa;
  c.iMaxSpatialBitrate = tasa;
  c.sSliceArgument.uiSliceMode = SM_SIZELIMITED_SLICE;
  c.sSliceArgument.uiSliceSizeConstraint = 64000;
  p.uiMaxNalSize = 64000;
  p.iComplexityMode = MEDIUM_COMPLEXITY;
  p.uiIntraPeriod = 0;
  p.eSpsPpsIdStrategy = CONSTANT_ID;
  p.bEnableFrameSkip = false;
  p.iMinQp = 20;
  p.iMaxQp = 32;
  p.bEnableLongTermReference = false;
  p.iLtrMarkPeriod = 30;
  p.iMultipleThreadIdc = 0;
  p.iLoopFilterDisableIdc = 0;
  p.bEnableDenoise = false;
  p.bEnableBackgroundDetection = false;
  p.bEnableAdaptiveQuant = false;
  p.bEnableSceneChangeDetect = true;
}

Resultado<std::unique_ptr<Codificador>> crear_codificador(std::uint8_t codec,
                                                          const ParametrosCodificador& p) {
  if (codec == 2) {
    const std::uint64_t tasa = std::uint64_t{p.kbps} * 1000;
    ISVCEncoder* enc = nullptr;
    if (int rc = WelsCreateSVCEncoder(&enc); rc != 0 || !enc)
      return std::unexpected(error_openh264("WelsCreateSVCEncoder", rc));
    return std::make_unique<CodificadorH264>(
        enc, p.ancho_maximo,
        tasa > 0xFFFFFFFFu ? 0xFFFFFFFFu : static_cast<std::uint32_t>(tasa));
  }
  const std::uint8_t calidad = p.calidad == 0 ? 1 : (p.calidad > 100 ? 100 : p.calidad);
  return std::make_unique<CodificadorJpeg>(p.ancho_maximo, calidad);
}

std::pair<std::uint8_t, std::unique_ptr<Codificador>> elegir_codificador(
    std::uint8_t codecs, const ParametrosCodificador& p) {
  if (codecs & 2) {
    auto h = crear_codificador(2, p);
    if (h) return {2, std::move(*h)};
    registro::escribir(registro::Nivel::Warn, "tolva_nucleo::anfitrion",
                       fmt::format("H.264 no arrancó, se usa JPEG: {}", h.error().mostrar()));
  }
  auto j = crear_codificador(1, p);
  return {1, std::move(*j)};
}

}  // namespace nucleo::codificar
