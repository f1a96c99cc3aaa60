// Names the audio tracks of a Matroska head so the preview page can say why a film plays without sound. Only the
// EBML header, the Segment and its Tracks element are read; anything malformed gives null rather than a guess.

const ID_EBML = 0x1a45dfa3;
const ID_SEGMENT = 0x18538067;
const ID_TRACKS = 0x1654ae6b;
const ID_TRACK_ENTRY = 0xae;
const ID_TRACK_NUMBER = 0xd7;
const ID_TRACK_TYPE = 0x83;
const ID_NAME = 0x536e;
const ID_LANGUAGE = 0x22b59c;
const ID_CODEC_ID = 0x86;
const ID_FLAG_DEFAULT = 0x88;
const ID_AUDIO = 0xe1;
const ID_CHANNELS = 0x9f;
const ID_SAMPLING_FREQUENCY = 0xb5;

const MAX_ELEMENTS = 10000;
const AUDIO_TRACK = 2;

class ProbeError extends Error {}

// A cursor over the bytes that fails the probe on any read outside the data or past the element budget.
class Reader {
  constructor(bytes) {
    this.bytes = bytes;
    this.elements = 0;
  }

  // An EBML variable-length integer at `pos`: its width and value; the marker bit is kept for ids.
  vint(pos, keepMarker) {
    if (pos >= this.bytes.length) throw new ProbeError("truncated");
    const first = this.bytes[pos];
    if (first === 0) throw new ProbeError("invalid width");
    const width = Math.clz32(first) - 23;
    if (pos + width > this.bytes.length) throw new ProbeError("truncated");
    let value = keepMarker ? first : first & (0xff >> width);
    let allOnes = value === 0xff >> width;
    for (let i = 1; i < width; i += 1) {
      const byte = this.bytes[pos + i];
      value = value * 256 + byte;
      if (byte !== 0xff) allOnes = false;
    }
    return { width, value, unknown: !keepMarker && allOnes };
  }

  // The element header at `pos`: id, data start, data size (null when unknown). Its data must end by `end`
  // unless `end` is null (the Segment, which a file head never holds whole).
  element(pos, end) {
    this.elements += 1;
    if (this.elements > MAX_ELEMENTS) throw new ProbeError("too many elements");
    const id = this.vint(pos, true);
    const size = this.vint(pos + id.width, false);
    const start = pos + id.width + size.width;
    if (size.unknown) return { id: id.value, start, size: null };
    if (end !== null && start + size.value > end) throw new ProbeError("truncated");
    return { id: id.value, start, size: size.value };
  }

  // Children of [start, end): calls visit(element) for each.
  children(start, end, visit) {
    let pos = start;
    while (pos < end) {
      const element = this.element(pos, end);
      if (element.size === null) throw new ProbeError("unknown size");
      visit(element);
      pos = element.start + element.size;
    }
  }

  uint({ start, size }) {
    if (size > 8) throw new ProbeError("invalid width");
    let value = 0;
    for (let i = 0; i < size; i += 1) value = value * 256 + this.bytes[start + i];
    return value;
  }

  float({ start, size }) {
    if (size === 0) return 8000;
    const view = new DataView(this.bytes.buffer, this.bytes.byteOffset + start, size);
    if (size === 4) return view.getFloat32(0);
    if (size === 8) return view.getFloat64(0);
    throw new ProbeError("invalid width");
  }

  text({ start, size }) {
    let stop = start;
    while (stop < start + size && this.bytes[stop] !== 0) stop += 1;
    return new TextDecoder().decode(this.bytes.subarray(start, stop));
  }
}

function readTrackEntry(reader, entry) {
  const track = {
    number: 0,
    type: 0,
    name: "",
    language: "",
    codecId: "",
    flagDefault: 1,
    channels: 1,
    sampleRate: 8000,
  };
  reader.children(entry.start, entry.start + entry.size, (child) => {
    if (child.id === ID_TRACK_NUMBER) track.number = reader.uint(child);
    else if (child.id === ID_TRACK_TYPE) track.type = reader.uint(child);
    else if (child.id === ID_NAME) track.name = reader.text(child);
    else if (child.id === ID_LANGUAGE) track.language = reader.text(child);
    else if (child.id === ID_CODEC_ID) track.codecId = reader.text(child);
    else if (child.id === ID_FLAG_DEFAULT) track.flagDefault = reader.uint(child);
    else if (child.id === ID_AUDIO) {
      reader.children(child.start, child.start + child.size, (field) => {
        if (field.id === ID_CHANNELS) track.channels = reader.uint(field);
        else if (field.id === ID_SAMPLING_FREQUENCY) track.sampleRate = reader.float(field);
      });
    }
  });
  return track;
}

// The audio tracks of a Matroska head (bytes from offset 0), or null when they cannot be read from these bytes.
export function matroskaAudioTracks(bytes) {
  const reader = new Reader(bytes instanceof Uint8Array ? bytes : new Uint8Array(bytes));
  const length = reader.bytes.length;
  try {
    const header = reader.element(0, length);
    if (header.id !== ID_EBML || header.size === null) return null;
    const segment = reader.element(header.start + header.size, null);
    if (segment.id !== ID_SEGMENT) return null;
    const segmentEnd = segment.size === null ? length : Math.min(segment.start + segment.size, length);
    let pos = segment.start;
    while (pos < segmentEnd) {
      const element = reader.element(pos, segmentEnd);
      if (element.size === null) return null;
      if (element.id === ID_TRACKS) {
        const tracks = [];
        reader.children(element.start, element.start + element.size, (entry) => {
          if (entry.id === ID_TRACK_ENTRY) tracks.push(readTrackEntry(reader, entry));
        });
        return tracks.filter((track) => track.type === AUDIO_TRACK && track.codecId !== "");
      }
      pos = element.start + element.size;
    }
    return null;
  } catch (error) {
    if (error instanceof ProbeError) return null;
    throw error;
  }
}

// Browsers cannot switch embedded audio tracks, so only the default (else the first) track decides.
export function primaryAudioTrack(tracks) {
  if (!tracks || tracks.length === 0) return null;
  return tracks.find((track) => track.flagDefault !== 0) ?? tracks[0];
}

const PLAYABILITY = [
  [["A_AAC", "A_OPUS", "A_VORBIS", "A_MPEG", "A_FLAC", "A_PCM"], "playable"],
  [["A_AC3", "A_EAC3", "A_DTS", "A_TRUEHD", "A_REAL"], "unsupported"],
];

// "playable", "unsupported" or "unknown" by the codec id's prefix.
export function audioPlayability(codecId) {
  const id = String(codecId ?? "");
  for (const [prefixes, verdict] of PLAYABILITY) {
    if (prefixes.some((prefix) => id.startsWith(prefix))) return verdict;
  }
  return "unknown";
}

const LABELS = [
  ["A_EAC3", "Dolby Digital Plus"],
  ["A_AC3", "Dolby Digital"],
  ["A_TRUEHD", "Dolby TrueHD"],
  ["A_DTS", "DTS"],
  ["A_AAC", "AAC"],
  ["A_OPUS", "Opus"],
  ["A_VORBIS", "Vorbis"],
  ["A_MPEG/L3", "MP3"],
  ["A_MPEG/L2", "MP2"],
  ["A_MPEG/L1", "MP1"],
  ["A_MPEG", "MPEG audio"],
  ["A_FLAC", "FLAC"],
  ["A_PCM", "PCM"],
];

export function codecLabel(codecId) {
  const id = String(codecId ?? "");
  for (const [prefix, label] of LABELS) if (id.startsWith(prefix)) return label;
  return id;
}

const CHANNELS = new Map([
  [1, "mono"],
  [2, "stereo"],
  [6, "5.1"],
  [8, "7.1"],
]);

export function channelText(channels) {
  return CHANNELS.get(channels) ?? `${channels} ch`;
}

const LANGUAGES = new Map([
  ["eng", "English"],
  ["jpn", "Japanese"],
  ["spa", "Spanish"],
  ["fra", "French"],
  ["fre", "French"],
  ["deu", "German"],
  ["ger", "German"],
  ["ita", "Italian"],
  ["rus", "Russian"],
  ["kor", "Korean"],
  ["zho", "Chinese"],
  ["chi", "Chinese"],
  ["por", "Portuguese"],
  ["nld", "Dutch"],
  ["dut", "Dutch"],
  ["swe", "Swedish"],
  ["nor", "Norwegian"],
  ["dan", "Danish"],
  ["fin", "Finnish"],
  ["pol", "Polish"],
  ["tur", "Turkish"],
  ["ara", "Arabic"],
  ["hin", "Hindi"],
]);

// The language as shown: a name for the known codes, nothing for "und", any other code unchanged.
export function languageName(code) {
  const text = String(code ?? "");
  if (text === "und") return "";
  return LANGUAGES.get(text) ?? text;
}

// "Dolby Digital 5.1 (English)": the codec label, the channel text and, when known, the language.
export function describeAudioTrack(track) {
  const language = languageName(track.language);
  const text = `${codecLabel(track.codecId)} ${channelText(track.channels)}`;
  return language ? `${text} (${language})` : text;
}

// Raw audio files the preview page names without probing: extension to codec text.
export const RAW_AUDIO_CODECS = Object.freeze({
  ac3: "Dolby Digital (AC-3)",
  eac3: "Dolby Digital Plus (E-AC-3)",
  ec3: "Dolby Digital Plus (E-AC-3)",
  dts: "DTS",
  dtshd: "DTS-HD",
  thd: "Dolby TrueHD",
  mlp: "Dolby TrueHD (MLP)",
});
