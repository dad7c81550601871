#pragma once
// What the bass.dll stand-in records about each channel and the listener, read by the
// tests through its standin_ exports (the real library has none of these).

#include "bass_api.h"

namespace pace_standin {

using pace::bass::Dword;
using pace::bass::Qword;
using pace::bass::Vector3;

struct ChannelRecord {
  Dword createFlags;  // as passed when the channel was made
  Dword flags;        // after BASS_ChannelFlags
  Dword source;       // a tempo stream's source, else 0
  Dword state;        // BASS_ChannelIsActive's value
  Dword rate;
  Dword channels;
  Qword positionBytes;
  Qword lengthBytes;
  int hasPosition3d;
  Vector3 position3d;
  int hasAttributes3d;
  int mode3d;
  float minDistance;
  float maxDistance;
  int insideAngle;
  int outsideAngle;
  float outsideVolume;
  int playCalls;
  int restartPlayCalls;
  const void* memory;  // the bytes of a memory stream, else null
  Qword memoryLength;
};

struct ListenerRecord {
  int set;
  Vector3 position;
  Vector3 front;
  Vector3 top;
  int velocityGiven;
};

struct InitRecord {
  int calls;
  int device;
  Dword freq;
  Dword flags;
};

// Which call the next failure hook applies to.
enum FailWhat : int { kFailInit = 0, kFailStreamCreate = 1, kFailTempoCreate = 2 };

}  // namespace pace_standin
