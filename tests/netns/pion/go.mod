// Built in GOPATH mode (GO111MODULE=off) against Debian's Go sources; this
// file only lets that mode resolve the versioned import paths
// (github.com/pion/webrtc/v3 and the like) to Debian's folders.
module pion-peer

go 1.19
