#pragma once
// What making the training environment installs: PyTorch's three, then the packages the workers
// import, in the order the node installs them.
namespace tavrin {

inline constexpr const char* kEnvironmentPackages[] = {
    "torch",         "torchvision", "torchaudio",
    "transformers",  "onnx",        "onnxslim",
    "peft",          "accelerate",  "sentence-transformers",
    "sentencepiece", "tiktoken",    "protobuf",
    "ultralytics",   "rfdetr",      "diffusers",
    "soundfile",     "anthropic",   "pypdf"};

}  // namespace tavrin
