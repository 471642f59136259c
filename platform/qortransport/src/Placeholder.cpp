namespace qortransport { void TransportPlaceholder() {} }
