/*
 * Fixed player-facing sentences held as constexpr character arrays. Microphone::open returns them
 * as its error string: one when the audio library will not start, one when no device is chosen,
 * one when only a loopback default exists, and one when no stream will open. The rest are plain
 * constants whose wording the game depends on.
 */
#pragma once
// The sentences the game speaks to the player, exactly as it expects them.

namespace scribe::messages {

inline constexpr char kModelMissing[] =
    "The speech model is missing or only partly downloaded. Download it again in the voice typing settings.";
inline constexpr char kModelUnreadable[] = "The speech model could not be read.";
inline constexpr char kCheckUnavailable[] = "The model check is unavailable on this computer.";
inline constexpr char kCheckCouldNotStart[] = "The model check could not start.";
inline constexpr char kModelFailedCheck[] = "The speech model failed its safety check. Delete it and download it again.";
inline constexpr char kModelNotLoaded[] =
    "The speech model could not be loaded. Close other programs to free memory, or choose a lighter model.";
inline constexpr char kPartialChanged[] =
    "The partial download changed while a piece was being saved. Try the download again.";
inline constexpr char kPieceNotSaved[] = "The downloaded piece could not be saved.";
inline constexpr char kDownloadNotSaved[] = "The download could not be saved. Check that the disk has free space.";
// Returned when Pa_Initialize fails.
inline constexpr char kMicrophoneUnreachable[] = "The microphone could not be reached.";
// Returned for DeviceOutcome::NoMicrophone or when the chosen index has no device info.
inline constexpr char kNoMicrophone[] = "No microphone was found. Plug one in, then try again.";
inline constexpr char kLoopbackRefused[] =
    "Voice typing needs a microphone, not a loopback device. Pick a microphone in Audio devices.";
// Returned when every rate and channel attempt fails, or when the attempt is superseded.
inline constexpr char kMicrophoneWillNotOpen[] =
    "The microphone could not open. Another program may be using it, or Windows may be blocking microphone access.";
inline constexpr char kRecognitionFailed[] = "Voice typing could not make sense of that recording. Try again.";
inline constexpr char kCommandNotStarted[] = "Voice typing could not start. Try again.";
inline constexpr char kOutOfMemory[] = "Voice typing ran out of memory. Choose a lighter model.";

// Unlike the sentences above, these two are single lowercase words without a final period.
inline constexpr char kVerified[] = "verified";
inline constexpr char kAppended[] = "appended";

}  // namespace scribe::messages
